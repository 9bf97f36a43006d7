#include "driver/trace.hpp"
#include "platform/process.hpp"

// quillpost-trace: quillpost's command line, run dry (driver/trace.hpp).
int main(int argc, char** argv)
{
    qp::platform::keepStandardDescriptorsOpen();
    return qp::runTrace(argc, argv);
}
