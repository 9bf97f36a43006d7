#include "driver/entry.hpp"

// The dry-run front door. Until its recording seam exists it runs exactly as
// quillpost.
int main(int argc, char** argv)
{
    return qp::runQuillpost(argc, argv);
}
