#include "route/actions.hpp"

namespace qp {

void applyRouteAliases(RoutePass& pass, MessageContext& context)
{
    (void)pass;
    (void)context;
}

void masqueradeSenders(RoutePass& pass, MessageContext& context)
{
    (void)pass;
    (void)context;
}

void performAction(RoutePass& pass, MessageContext& context, const Str255& target)
{
    (void)pass;
    (void)context;
    (void)target;
}

void replaceMacro(Str255& text, std::string_view macro, std::string_view replacement)
{
    (void)text;
    (void)macro;
    (void)replacement;
}

}  // namespace qp
