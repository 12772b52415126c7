/*
 * Adds the destructor call that writes a pending change in time.
 */
#include "Xhr/Store/DBVersion.h"

DBVersion::DBVersion(QObject* parent)
    : HVDjangoModelProxy(parent)
{
}

DBVersion::~DBVersion()
{
    beforeDestroy(this);
}
