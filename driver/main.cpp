/*
 * Secures the standard descriptors first, then exits with what runQuillpost returns.
 */
#include "driver/entry.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv)
{
    qp::platform::keepStandardDescriptorsOpen();
    return qp::runQuillpost(argc, argv);
}
