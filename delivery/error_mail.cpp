#include "delivery/error_mail.hpp"

namespace qp {

namespace {
ErrorMailRouter& router()
{
    static ErrorMailRouter current = nullptr;
    return current;
}
}  // namespace

void setErrorMailRouter(ErrorMailRouter r) { router() = r; }

void reportDeliveryError(MessageContext& context, const Str255& /*text*/) { context.errorRaised = true; }

}  // namespace qp
