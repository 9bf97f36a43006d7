#include "route/route.hpp"

namespace qp {

// Placeholder until the route pass is written: it evaluates no section and
// delivers nothing, so a message goes through the whole cycle untouched.
void routeMessage(MessageContext& context)
{
    (void)context;
}

}  // namespace qp

namespace qp {

bool matchAddresses(const TextList& patterns, const AddressList& addresses, const AddressRecord*& matched)
{
    (void)patterns;
    (void)addresses;
    (void)matched;
    return false;
}

bool matchAddresses(const TextList& patterns, const AddressView& addresses, const AddressRecord*& matched)
{
    (void)patterns;
    (void)addresses;
    (void)matched;
    return false;
}

}  // namespace qp
