// A header that breaks the include direction on purpose: the router reaching
// across into the accept loop, a stage it is handed to, not one it stands on.
// The check must name the second include, and only it.
#pragma once

#include "http/handler.hpp"
#include "connection/accept_loop.hpp"
