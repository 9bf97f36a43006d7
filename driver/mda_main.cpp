#include "driver/entry.hpp"

// The mail-transport front door. Until it has exit codes of its own it runs
// exactly as quillpost.
int main(int argc, char** argv)
{
    return qp::runQuillpost(argc, argv);
}
