#pragma once

#include "host/ops/operations.hpp"
#include "host/serve/content_fetcher.hpp"

