#include "server/response.hpp"
