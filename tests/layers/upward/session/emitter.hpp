#pragma once
// A core header that reaches up into the registry.

#include "registry/registry.hpp"
#include "session/channel.hpp"
