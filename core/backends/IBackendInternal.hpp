//
// What the core asks of a backend object beyond its public face.
//
#pragma once

#include <norvi/BackendRegistry.hpp>

namespace norvi
{

class IBackendInternal : public IBackend
{
public:
    ~IBackendInternal() override;

    /// The backend whose kernels run this backend's layers in the KernelRegistry (its own id for the built-in
    /// backends; "CpuRef" for a dynamic backend that reuses the reference kernels).
    virtual BackendId GetKernelBackendId() const = 0;
};

/// The kernel backend of a registered backend: asks its backend object; a backend that is no IBackendInternal
/// is its own kernel backend. Throws BackendUnavailableException when the backend cannot be reached.
BackendId GetKernelBackendId(const BackendId& backend);

} // namespace norvi
