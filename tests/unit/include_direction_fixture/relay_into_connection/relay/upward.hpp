// A header that breaks the include direction on purpose: the relay reaching
// back up into the connection that hands it over. The check must name the
// second include, and only it.
#pragma once

#include "net/lingering_close.hpp"
#include "connection/listener.hpp"
