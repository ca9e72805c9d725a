//
// Dynamic backends: which files are considered, which are loaded, registration and a run on one.
//
#include "CoreTestHelpers.hpp"

#include <norvi/BackendRegistry.hpp>
#include <norvi/DynamicBackend.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace norvi;
using coretest::Info;
using coretest::Link;

namespace
{

/// A fresh directory holding copies of the test backends with chosen permissions.
class BackendDirectory
{
public:
    BackendDirectory()
    {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable local
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/norvi-dynamic-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        // The returned pointer aims into `pattern`, which ends with the constructor, so the path
        // is copied into a string of its own.
        m_Path = made;
        chmod(m_Path.c_str(), 0700);
    }
    // Removal is recursive because one test also makes a subdirectory in here, which deleting the
    // files alone would leave behind.
    ~BackendDirectory() { std::system(("rm -rf '" + m_Path + "'").c_str()); }

    // Copies the bytes of a built backend under a new name and returns the full path, which the
    // tests compare with what the lookup reports.
    std::string Add(const std::string& source, const std::string& name, mode_t mode)
    {
        const std::string target = m_Path + "/" + name;
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(target, std::ios::binary);
        out << in.rdbuf();
        out.close();
        // The mode is set by chmod and not at creation, because chmod ignores the umask: with
        // umask 022 a file created as 0777 would end up 0755 and would not test the write bits.
        chmod(target.c_str(), mode);
        return target;
    }

    std::string AddText(const std::string& name, mode_t mode)
    {
        const std::string target = m_Path + "/" + name;
        // The temporary stream ends with this statement, so the text is written and the file
        // closed before its mode changes.
        std::ofstream(target) << "not a shared object";
        chmod(target.c_str(), mode);
        return target;
    }

    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

} // namespace

TEST(CoreDynamicBackends, PathsAreOnlyTheDirectoriesTheCallerNames)
{
    BackendDirectory dir;
    const std::string file = dir.AddText("plain.txt", 0644);
    EXPECT_FALSE(DynamicBackendUtils::IsPathValid(""));
    EXPECT_FALSE(DynamicBackendUtils::IsPathValid(file));
    EXPECT_FALSE(DynamicBackendUtils::IsPathValid(dir.Path() + "/missing"));
    EXPECT_TRUE(DynamicBackendUtils::IsPathValid(dir.Path()));

    EXPECT_TRUE(DynamicBackendUtils::GetBackendPaths("").empty());
    // The list is split at colons. Of the three entries the missing directory is dropped and the
    // repeated one kept once, which leaves a single path.
    EXPECT_EQ(DynamicBackendUtils::GetBackendPaths(dir.Path() + "/missing:" + dir.Path() + ":" + dir.Path()),
              std::vector<std::string>{dir.Path()});
}

TEST(CoreDynamicBackends, OnlySharedObjectsNobodyElseMayWriteAreConsidered)
{
    BackendDirectory dir;
    const std::string good = dir.Add(TEST_BACKEND_GOOD, "libgood.so", 0755);
    const std::string versioned = dir.Add(TEST_BACKEND_GOOD, "libversioned.so.1.2", 0700);
    // 0777 lets everybody write and 0775 on the next line lets the group write; either bit alone
    // is enough to drop the file.
    dir.Add(TEST_BACKEND_GOOD, "libworld.so", 0777);
    dir.Add(TEST_BACKEND_GOOD, "libgroup.so", 0775);
    // The name contains ".so" but goes on with a letter, unlike "libversioned.so.1.2", where a dot
    // and a version follow.
    dir.Add(TEST_BACKEND_GOOD, "libnotso.sox", 0755);
    // The name fits, but the entry is a directory.
    mkdir((dir.Path() + "/libdirectory.so").c_str(), 0755);

    // Comparing vectors also compares order, so libgood.so has to come before libversioned.so.1.2
    // whatever order the directory is read in.
    EXPECT_EQ(DynamicBackendUtils::GetSharedObjects({dir.Path()}), (std::vector<std::string>{good, versioned}));
    EXPECT_TRUE(DynamicBackendUtils::GetSharedObjects({}).empty());
}

TEST(CoreDynamicBackends, ObjectsWithoutTheInterfaceOrOfAnotherVersionAreRefused)
{
    BackendDirectory dir;
    const std::string good = dir.Add(TEST_BACKEND_GOOD, "liba.so", 0755);
    const std::string old = dir.Add(TEST_BACKEND_BADVERSION, "libb.so", 0755);
    const std::string fake = dir.AddText("libc.so", 0644);
    const std::string unrelated = dir.Add(TEST_BACKEND_GOOD, "libd.so", 0755);

    // One refused object must not stop the others: of three candidates only the first comes back,
    // and nothing is thrown.
    std::vector<DynamicBackendPtr> backends = DynamicBackendUtils::CreateDynamicBackends({good, old, fake});
    ASSERT_EQ(backends.size(), 1u);
    EXPECT_EQ(backends[0]->GetBackendId(), BackendId("TestDynamic"));
    EXPECT_EQ(backends[0]->GetBackendVersion(), "1.0");
    // A bare name would be searched for along the library path: never opened.
    EXPECT_TRUE(DynamicBackendUtils::CreateDynamicBackends({"libd.so"}).empty());
    (void)unrelated;
}

TEST(CoreDynamicBackends, RegisteredBackendsServeAndLeaveTheRegistryWhenDeregistered)
{
    BackendDirectory dir;
    dir.Add(TEST_BACKEND_GOOD, "libgood.so", 0755);
    std::vector<DynamicBackendPtr> backends = DynamicBackendUtils::CreateDynamicBackends(
        DynamicBackendUtils::GetSharedObjects(DynamicBackendUtils::GetBackendPaths(dir.Path())));
    ASSERT_EQ(backends.size(), 1u);

    // The returned set holds just the ids this call added. It is what gets passed to
    // deregistration, so an id that somebody else registered is not taken out by mistake.
    const BackendIdSet ids = DynamicBackendUtils::RegisterDynamicBackends(backends);
    EXPECT_EQ(ids, (BackendIdSet{"TestDynamic"}));
    ASSERT_TRUE(BackendRegistryInstance().IsBackendRegistered("TestDynamic"));
    IBackendUniquePtr object = BackendRegistryInstance().GetFactory("TestDynamic")();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetId(), BackendId("TestDynamic"));
    EXPECT_EQ(object->GetDeviceState(), static_cast<int>(BackendDeviceState::Idle));
    // The backend object is destroyed before its id leaves the registry and before `backends` goes
    // out of scope.
    object.reset();
    // An id registered already is left alone.
    EXPECT_TRUE(DynamicBackendUtils::RegisterDynamicBackends(backends).empty());

    // The registry is shared by the whole process, so an id left behind would show up in later
    // tests, such as the last check of the next one.
    DynamicBackendUtils::DeregisterDynamicBackends(ids);
    EXPECT_FALSE(BackendRegistryInstance().IsBackendRegistered("TestDynamic"));
}

TEST(CoreDynamicBackends, ARuntimeRunsNetworksOnTheBackendsOfItsDirectory)
{
    BackendDirectory dir;
    dir.Add(TEST_BACKEND_GOOD, "libgood.so", 0755);
    dir.Add(TEST_BACKEND_GOOD, "libworld.so", 0777);
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* floor = net->AddFloorLayer("floor");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    Link(in, floor, Info({3}));
    Link(floor, out, Info({3}));
    {
        // The runtime lives only in this block. Its end must deregister what it loaded, which is
        // checked right after the block.
        IRuntime::CreationOptions options;
        options.m_DynamicBackendsPath = dir.Path();
        IRuntimePtr runtime = IRuntime::Create(options);
        EXPECT_EQ(runtime->GetDeviceSpec().GetSupportedBackends().count("TestDynamic"), 1u);
        IOptimizedNetworkPtr optimized = Optimize(*net, {"TestDynamic"}, runtime->GetDeviceSpec());
        ASSERT_NE(optimized, nullptr);
        NetworkId id = -1;
        ASSERT_EQ(runtime->LoadNetwork(id, std::move(optimized)), Status::Success);
        std::vector<float> input = {0.5f, -0.5f, 3.0f}, output(3);
        TensorInfo inputInfo = Info({3});
        inputInfo.SetConstant(true);
        ASSERT_EQ(runtime->EnqueueWorkload(id, {{0, ConstTensor(inputInfo, input.data())}},
                                           {{0, Tensor(Info({3}), output.data())}}),
                  Status::Success);
        // Floor rounds towards minus infinity: 0.5 gives 0, -0.5 gives -1 and not 0, and 3 stays
        // 3.
        EXPECT_EQ(output, (std::vector<float>{0, -1, 3}));
    }
    EXPECT_FALSE(BackendRegistryInstance().IsBackendRegistered("TestDynamic"));

    // A runtime without a directory loads nothing.
    IRuntimePtr plain = IRuntime::Create(IRuntime::CreationOptions());
    EXPECT_EQ(plain->GetDeviceSpec().GetSupportedBackends().count("TestDynamic"), 0u);
}
