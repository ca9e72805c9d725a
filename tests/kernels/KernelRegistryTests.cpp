//
// Kernel lookup by (backend, kind) and the CpuAcc fallback to CpuRef.
//
#include <backends/WorkloadData.hpp>

#include <gtest/gtest.h>

using namespace norvi;

namespace
{

// Carries nothing but a marker: RefCreate makes it with 1 and AccCreate with 2, so MarkerOf can
// tell from the finished workload which backend's entry built it.
struct MarkerWorkload : IWorkload
{
    explicit MarkerWorkload(int marker) : m_Marker(marker) {}
    void Execute(const std::vector<const void*>&, const std::vector<void*>&) override {}
    int m_Marker;
};

// StandIn never has real kernels, so the test owns both of its entries.
bool RefSupported(const WorkloadInfo&, std::string&) { return true; }
IWorkloadPtr RefCreate(const WorkloadInfo&) { return IWorkloadPtr(new MarkerWorkload(1)); }
// Decides by the layer's name, so a test picks acceptance or refusal through the name alone. The
// reason is written only on refusal.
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

// Runs during static initialization, so both entries are registered before a test body looks them
// up. Each pair is registered once here, because a second registration throws.
const bool g_Registered = [] {
    KernelRegistry::Instance().Register("CpuRef", LayerType::StandIn, KernelEntry{&RefSupported, &RefCreate});
    KernelRegistry::Instance().Register("CpuAcc", LayerType::StandIn, KernelEntry{&AccSupported, &AccCreate});
    return true;
}();

/// The marker of the workload the chosen kernel makes, and the choice.
int MarkerOf(const BackendId& backend, const std::string& name, KernelChoice& choice)
{
    WorkloadInfo info;
    info.m_Type = LayerType::StandIn;
    info.m_Name = name;
    std::string reason;
    EXPECT_TRUE(KernelRegistry::Instance().Choose(backend, info, choice, reason)) << reason;
    // EXPECT_TRUE does not leave the function, so a failed choice can get here without an entry to
    // call. The 0 returned matches neither marker.
    if (choice.m_Entry == nullptr)
    {
        return 0;
    }
    IWorkloadPtr workload = choice.m_Entry->m_Create(info);
    // The cast is to a reference, so a workload of another type throws std::bad_cast instead of
    // giving a wrong marker.
    return dynamic_cast<MarkerWorkload&>(*workload).m_Marker;
}

} // namespace

TEST(KernelRegistry, CpuAccUsesItsOwnKernelWhenItAccepts)
{
    ASSERT_TRUE(g_Registered);
    // The choice says whose kernel runs the layer, and how far past its buffers that kernel reads.
    struct Row
    {
        const char* m_Name;
        int m_Marker;
        const char* m_Kernel;
        size_t m_ReadPastEnd;
    };
    // AccSupported turns "refused" down, so CpuRef's entry builds the workload. The read-past-end
    // value must then be CpuRef's 0, not the 16 of the backend that was asked.
    for (const Row& row : {Row{"accepted", 2, "CpuAcc", 16}, Row{"refused", 1, "CpuRef", 0}})
    {
        KernelChoice choice;
        EXPECT_EQ(MarkerOf("CpuAcc", row.m_Name, choice), row.m_Marker) << row.m_Name;
        EXPECT_EQ(choice.m_Backend, BackendId(row.m_Kernel)) << row.m_Name;
        EXPECT_EQ(choice.m_ReadPastEnd, row.m_ReadPastEnd) << row.m_Name;
    }
}

TEST(KernelRegistry, CpuRefNeverFallsAnywhere)
{
    ASSERT_NE(KernelRegistry::Instance().Find("CpuRef", LayerType::StandIn), nullptr);
    KernelChoice choice;
    // AccSupported would take this name too, so marker 1 shows that CpuRef's own entry was used.
    EXPECT_EQ(MarkerOf("CpuRef", "accepted", choice), 1);
    EXPECT_EQ(choice.m_Backend, BackendId("CpuRef"));
    EXPECT_EQ(KernelRegistry::Instance().Find("NoSuchBackend", LayerType::StandIn), nullptr);
    WorkloadInfo info;
    info.m_Type = LayerType::StandIn;
    std::string reason;
    EXPECT_FALSE(KernelRegistry::Instance().Choose("NoSuchBackend", info, choice, reason));
    EXPECT_EQ(reason, "no kernel for StandIn");
}

TEST(KernelRegistry, DuplicateRegistrationThrows)
{
    // The entry is the same one g_Registered put there: even an identical repeat for a taken
    // backend and kind must throw.
    EXPECT_THROW(KernelRegistry::Instance().Register("CpuRef", LayerType::StandIn,
                                                     KernelEntry{&RefSupported, &RefCreate}),
                 InvalidArgumentException);
}
