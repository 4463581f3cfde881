// A header that breaks the include direction on purpose: the connection's
// task reaching up for the configuration, which stops in app/. The check must
// name the second include, and only it.
#pragma once

#include "relay/relay.hpp"
#include "app/app_config.hpp"
