#include "driver/mda.hpp"

// The mail-transport front door: quillpost with sysexits codes and the
// reason on standard error (driver/mda.hpp).
int main(int argc, char** argv)
{
    return qp::runMda(argc, argv);
}
