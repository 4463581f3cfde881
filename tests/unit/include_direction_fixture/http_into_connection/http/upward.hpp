// A header that breaks the include direction on purpose: the conversation
// reaching up into the connection's task. The check must name the second
// include, and only it.
#pragma once

#include "net/use_tuple.hpp"
#include "connection/connection_task.hpp"
