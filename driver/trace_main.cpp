#include "driver/trace.hpp"

// quillpost-trace: quillpost's command line, run dry (driver/trace.hpp).
int main(int argc, char** argv)
{
    return qp::runTrace(argc, argv);
}
