#include "route/effects.hpp"

#include "platform/platform.hpp"
#include "support/system.hpp"
#include "compose/working_copy.hpp"
#include "delivery/error_mail.hpp"
#include "delivery/spool.hpp"

namespace qp {

namespace {

class RealRouteEffects final : public RouteEffects {
public:
    constexpr RealRouteEffects() = default;

    Str255 writeWorkingCopy(MessageContext& context, TableNumber translation, CodePage targetPage,
                            CopyUse use) override
    {
        if (use == CopyUse::readOnly) return readOnlyWorkingCopy(context, translation, targetPage);
        return qp::writeWorkingCopy(context, translation, targetPage);
    }
    void deliverToMailbox(const Str255& user, const Delivery& delivery) override { writeToMailbox(user, delivery); }
    void spoolToDirectory(const Str255& dir, int indexKind, const Delivery& delivery) override
    {
        qp::spoolToDirectory(dir, indexKind, delivery);
    }
    std::uint32_t runProgram(const Str255& program, const std::vector<std::string>& words) override
    {
        const std::uint32_t rc = qp::runProgram(program, words);
        if (rc == 0) noteDelivered();
        return rc;
    }
    // Nobody may be waiting, or the name may be no semaphore at all: the post
    // is a courtesy to a waiting program and its failure is no delivery
    // problem.
    void postSemaphore(const Str255& name) override { (void)platform::postEventSemaphore(name); }
    void reportDeliveryError(MessageContext& context, const Str255& text, FailureKind kind) override
    {
        qp::reportDeliveryError(context, text, kind);
    }
};

}  // namespace

RouteEffects& realRouteEffects()
{
    static RealRouteEffects effects;
    return effects;
}

}  // namespace qp
