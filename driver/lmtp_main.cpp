#include "driver/lmtp.hpp"
#include "platform/process.hpp"

// The LMTP front door: the engine behind an LMTP conversation on standard
// input and output (driver/lmtp.hpp).
int main(int argc, char** argv)
{
    qp::platform::keepStandardDescriptorsOpen();
    return qp::runLmtp(argc, argv);
}
