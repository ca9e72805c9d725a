//
// A backend shared object: it reuses the reference kernels.
//
#include "backends/DynamicBackendInterface.hpp"
#include "backends/IBackendInternal.hpp"

namespace
{

// GetId and GetKernelBackendId differ on purpose: the backend has its own identity, while kernels
// are looked up under "CpuRef".
class TestBackend final : public norvi::IBackendInternal
{
public:
    const norvi::BackendId& GetId() const override { return m_Id; }
    int GetDeviceState() const override { return static_cast<int>(norvi::BackendDeviceState::Idle); }
    norvi::BackendId GetKernelBackendId() const override { return "CpuRef"; }

private:
    norvi::BackendId m_Id{TEST_BACKEND_ID};
};

} // namespace

extern "C" __attribute__((visibility("default"))) const char* NorviBackendGetId()
{
    return TEST_BACKEND_ID;
}

// The major number is a build macro, so one source can yield libraries reporting different
// versions. Both pointers must be valid, as they are written unconditionally.
extern "C" __attribute__((visibility("default"))) void NorviBackendGetVersion(uint32_t* major, uint32_t* minor)
{
    *major = TEST_BACKEND_MAJOR;
    *minor = 0;
}

extern "C" __attribute__((visibility("default"))) void* NorviBackendFactory()
{
    // The cast to the base comes before the conversion to void*, so the receiver must cast back to
    // exactly IBackendInternal*. Ownership passes to the caller.
    return static_cast<norvi::IBackendInternal*>(new TestBackend());
}
