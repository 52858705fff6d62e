#pragma once

#include "session/emitter.hpp"
