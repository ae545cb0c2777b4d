#include "server/engine.hpp"
