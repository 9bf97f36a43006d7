#include "config/run_state.hpp"

#include "config/main_config.hpp"

namespace qp {

RunState& runState()
{
    static RunState state;
    return state;
}

const Str255& spoolDir()
{
    const Str255& privateDir = runState().privateSpoolDir;
    return privateDir.empty() ? mainConfig().spoolDir : privateDir;
}

}  // namespace qp
