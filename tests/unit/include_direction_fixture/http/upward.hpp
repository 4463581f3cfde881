// A header that breaks the include direction on purpose: the check must
// name the second include, and only it.
#pragma once

#include "net/use_tuple.hpp"
#include "app/server.hpp"
