//
// Kernel lookup by (backend, kind) and the CpuAcc fallback to CpuRef.
//
#include <backends/WorkloadData.hpp>

#include <gtest/gtest.h>

using namespace norvi;

namespace
{

struct MarkerWorkload : IWorkload
{
    explicit MarkerWorkload(int marker) : m_Marker(marker) {}
    void Execute(const std::vector<const void*>&, const std::vector<void*>&) override {}
    int m_Marker;
};

// StandIn never has real kernels, so the test owns both of its entries.
bool RefSupported(const WorkloadInfo&, std::string&) { return true; }
IWorkloadPtr RefCreate(const WorkloadInfo&) { return IWorkloadPtr(new MarkerWorkload(1)); }
bool AccSupported(const WorkloadInfo& info, std::string& reason)
{
    if (info.m_Name == "accepted")
    {
        return true;
    }
    reason = "not for CpuAcc";
    return false;
}
IWorkloadPtr AccCreate(const WorkloadInfo&) { return IWorkloadPtr(new MarkerWorkload(2)); }

const bool g_Registered = [] {
    KernelRegistry::Instance().Register("CpuRef", LayerType::StandIn, KernelEntry{&RefSupported, &RefCreate});
    KernelRegistry::Instance().Register("CpuAcc", LayerType::StandIn, KernelEntry{&AccSupported, &AccCreate});
    return true;
}();

int MarkerOf(const KernelEntry& entry, const std::string& name)
{
    WorkloadInfo info;
    info.m_Type = LayerType::StandIn;
    info.m_Name = name;
    std::string reason;
    EXPECT_TRUE(entry.m_IsSupported(info, reason)) << reason;
    IWorkloadPtr workload = entry.m_Create(info);
    return dynamic_cast<MarkerWorkload&>(*workload).m_Marker;
}

} // namespace

TEST(KernelRegistry, CpuAccUsesItsOwnKernelWhenItAccepts)
{
    ASSERT_TRUE(g_Registered);
    const KernelEntry* entry = KernelRegistry::Instance().Find("CpuAcc", LayerType::StandIn);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(MarkerOf(*entry, "accepted"), 2);
    EXPECT_EQ(MarkerOf(*entry, "refused"), 1);
}

TEST(KernelRegistry, CpuRefNeverFallsAnywhere)
{
    const KernelEntry* entry = KernelRegistry::Instance().Find("CpuRef", LayerType::StandIn);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(MarkerOf(*entry, "accepted"), 1);
    EXPECT_EQ(KernelRegistry::Instance().Find("NoSuchBackend", LayerType::StandIn), nullptr);
}

TEST(KernelRegistry, DuplicateRegistrationThrows)
{
    EXPECT_THROW(KernelRegistry::Instance().Register("CpuRef", LayerType::StandIn,
                                                     KernelEntry{&RefSupported, &RefCreate}),
                 InvalidArgumentException);
}
