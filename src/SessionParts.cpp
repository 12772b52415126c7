#include "SessionParts.h"

#include "LoggedInUserInterface.h"

SessionParts SessionParts::standard()
{
    // The signed-in user, the messaging client, the transfers container, the reconciler and the
    // network tests are not part of the engine yet; their makers join here as they come.
    return SessionParts();
}
