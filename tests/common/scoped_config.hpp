// scoped_config.hpp - the process-wide configuration patched for one test.
//
// While a ScopedMainConfig lives, mainConfig() reads the object's own fresh
// MainConfig (the built-in defaults), which the test patches through the
// object (mainConfig() itself is read-only); loadMainConfig fills that one
// too. The run state (the user scan, a private SPOOLDIR) starts empty, and
// programDir() keeps its value or takes the directory given. When the
// object goes, all of it is put back exactly as it was, so no test hands
// its settings on to the next. setDeliveryDefaults patches a configuration
// the way the delivery tests begin. Header-only: only test folders that
// link the configuration library include it.
#pragma once

#include <string>
#include <utility>

#include "platform/test_seams.hpp"
#include "support/str255.hpp"
#include "config/main_config.hpp"
#include "config/run_state.hpp"

namespace qp::test {

class ScopedMainConfig {
public:
    ScopedMainConfig()
        : savedConfig_(testSeams().mainConfig),
          savedProgramDir_(programDir())
    {
        testSeams().mainConfig = &config_;
        std::swap(savedRunState_, runState());
    }
    // programDir() is `directory` (ending in a separator) while the object lives.
    explicit ScopedMainConfig(const std::string& directory)
        : ScopedMainConfig()
    {
        setProgramDir(Str255(directory));
    }
    ~ScopedMainConfig()
    {
        testSeams().mainConfig = savedConfig_;
        std::swap(savedRunState_, runState());
        setProgramDir(savedProgramDir_);
    }
    ScopedMainConfig(const ScopedMainConfig&) = delete;
    ScopedMainConfig& operator=(const ScopedMainConfig&) = delete;

    // The settings to patch; a const object still patches them, as a
    // pointer to them would.
    MainConfig& operator*() const { return config_; }
    MainConfig* operator->() const { return &config_; }

private:
    mutable MainConfig config_;
    MainConfig* savedConfig_;
    RunState savedRunState_;
    Str255 savedProgramDir_;
};

// The settings the delivery tests start from: mailboxes in `mailDir` (ending
// in a separator) in the POP3D layout, no users, "postmaster" the only
// postmaster, and no error mail of any kind (the tests watch delivery
// reports through hooks instead).
inline void setDeliveryDefaults(MainConfig& config, const std::string& mailDir)
{
    config.mailDir = Str255(mailDir);
    config.pop3Type = Pop3Type::POP3D;
    config.users.clear();
    config.postmasters.clear();
    config.postmasters.add("postmaster");
    config.errCfg.clear();
    config.errUser = ErrorReport::NONE;
    config.errPostmaster = ErrorReport::NONE;
}

}  // namespace qp::test
