//
// Everything an application of the core network library needs.
//
#pragma once

#include "BackendOptions.hpp"
#include "BackendRegistry.hpp"
#include "Descriptors.hpp"
#include "DynamicBackend.hpp"
#include "Exceptions.hpp"
#include "INetwork.hpp"
#include "IProfiler.hpp"
#include "IRuntime.hpp"
#include "Logging.hpp"
#include "Optional.hpp"
#include "Tensor.hpp"
#include "Types.hpp"
