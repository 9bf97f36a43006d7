#include "support/file_being_written.hpp"

namespace qp {

namespace {

// Single-threaded, as the whole program is.
std::string& current()
{
    static std::string path;
    return path;
}

}  // namespace

void noteFileBeingWritten(std::string_view path)
{
    current().assign(path);
}

void forgetFileBeingWritten()
{
    current().clear();
}

const std::string& fileBeingWritten()
{
    return current();
}

}  // namespace qp
