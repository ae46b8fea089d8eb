// Every concern of the platform seam, for the users not yet moved to the
// header of each concern they use.
#ifndef CERTIS_PLATFORM_PLATFORM_H
#define CERTIS_PLATFORM_PLATFORM_H

#include "platform/Environment.h"
#include "platform/Failure.h"
#include "platform/Identity.h"
#include "platform/Lock.h"
#include "platform/Memory.h"
#include "platform/Module.h"
#include "platform/Output.h"
#include "platform/Search.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "platform/WakeSignal.h"

#endif
