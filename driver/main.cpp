/*
 * Runs the engine with quillpost's default front door; a completed run exits 0.
 */
#include "driver/entry.hpp"

int main(int argc, char** argv)
{
    return qp::runQuillpost(argc, argv);
}
