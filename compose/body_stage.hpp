// body_stage.hpp - the streaming transformation of one entity's body.
//
// A stage takes the body's bytes in pieces of any size and writes bytes
// out; what it writes may differ in length from what it took, and it may
// hold back a few bytes (an escape or a base64 group cut by the end of a
// piece) until the next piece or finish(). The MIME copy picks one stage
// per entity: a plain copy for everything that is not translated, or a
// translating stage for the entity's transfer encoding. Today's converters
// are the single-byte tables, which keep lengths; a converter that changes
// lengths plugs in as a stage of its own.
#pragma once

#include <cstddef>
#include <memory>

#include "codepage/codepage.hpp"
#include "message/message_context.hpp"

namespace qp {

class ByteSink {
public:
    virtual void write(const char* bytes, std::size_t count) = 0;

protected:
    ~ByteSink() = default;
};

class BodyStage {
public:
    virtual ~BodyStage() = default;
    virtual void put(const char* bytes, std::size_t count, ByteSink& out) = 0;
    // The body has ended: whatever is held back is written.
    virtual void finish(ByteSink& out) = 0;
};

// The stage for a body: a plain copy for kNoTable, else the body translated
// as its transfer encoding says: plain bytes; quoted-printable by its
// octets, escapes written anew in upper-case hex, up to an "=" that is
// neither an escape nor a soft line break; base64 group by group in the
// same places, up to its padding or its first line that is not base64.
// After such an end the rest of the body is copied unchanged.
std::unique_ptr<BodyStage> makeBodyStage(TableNumber table, TransferEncoding encoding);

}  // namespace qp
