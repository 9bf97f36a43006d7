#include "driver/mda.hpp"
#include "platform/process.hpp"

// The mail-transport front door: quillpost with sysexits codes and the
// reason on standard error (driver/mda.hpp).
int main(int argc, char** argv)
{
    qp::platform::keepStandardDescriptorsOpen();
    return qp::runMda(argc, argv);
}
