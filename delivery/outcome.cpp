#include "delivery/outcome.hpp"

namespace qp {
namespace {

// Plain data, constant-initialised: no constructor runs before main.
DeliveryReportHook reportHook = nullptr;
std::uint32_t delivered = 0;

}  // namespace

void setDeliveryReportHook(DeliveryReportHook hook)
{
    reportHook = hook;
}

DeliveryReportHook deliveryReportHook()
{
    return reportHook;
}

void noteDelivered()
{
    ++delivered;
}

std::uint32_t deliveredCount()
{
    return delivered;
}

}  // namespace qp
