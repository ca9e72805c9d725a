//
// The C interface a backend shared object exports. The core opens the object, checks the version and registers
// the factory under the id.
//
//   extern "C" const char* NorviBackendGetId();                        // "MyBackend", never null
//   extern "C" void NorviBackendGetVersion(uint32_t* major, uint32_t* minor);
//   extern "C" void* NorviBackendFactory();                           // new norvi::IBackendInternal, caller owns
//
// The major version must equal DynamicBackendUtils::InterfaceMajorVersion and the minor version must not be
// above DynamicBackendUtils::InterfaceMinorVersion.
//
#pragma once

#include <cstdint>

extern "C" {

typedef const char* (*NorviBackendGetIdFunction)();
typedef void (*NorviBackendGetVersionFunction)(uint32_t* major, uint32_t* minor);
typedef void* (*NorviBackendFactoryFunction)();

}

namespace norvi
{
constexpr const char* DynamicBackendGetIdSymbol = "NorviBackendGetId";
constexpr const char* DynamicBackendGetVersionSymbol = "NorviBackendGetVersion";
constexpr const char* DynamicBackendFactorySymbol = "NorviBackendFactory";
} // namespace norvi
