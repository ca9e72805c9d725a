#include <norviUtils/ModelFile.hpp>

#include <OddFiles.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using norviUtils::ModelFile;
using norviUtils::ModelFileFault;

namespace
{
class ModelFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvantis-modelfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_Dir, ignored);
    }
    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }

    std::string m_Dir;
};
} // namespace

// Every odd path is refused (or read as what it holds) at once, before any byte is taken.
TEST_F(ModelFileTest, OddPathsAreFaultsAtOnce)
{
    oddfiles::MakeFifo(Path("fifo"));
    oddfiles::MakeSparseFile(Path("sparse"), oddfiles::OversizedFileBytes);
    const bool unreadable = oddfiles::MakeUnreadableFile(Path("unreadable"));
    struct Case
    {
        const char* name;
        std::string path;
        ModelFileFault fault;
        uint64_t size;
    };
    const Case cases[] = {
        {"missing", Path("missing"), ModelFileFault::CannotOpen, 0},
        {"directory", m_Dir, ModelFileFault::NotRegularFile, 0},
        {"fifo without a writer", Path("fifo"), ModelFileFault::NotRegularFile, 0},
        {"endless device", "/dev/zero", ModelFileFault::NotRegularFile, 0},
        {"sparse file above 2 GiB", Path("sparse"), ModelFileFault::TooLarge, uint64_t(oddfiles::OversizedFileBytes)},
        {"empty file", Write("empty", ""), ModelFileFault::None, 0},
        // A regular file that reports no size and fails every read: nothing is read from it.
        {"process memory", "/proc/self/mem", ModelFileFault::None, 0},
        {"unreadable file", Path("unreadable"), ModelFileFault::CannotOpen, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.path == Path("unreadable") && !unreadable)
        {
            std::printf("skipped row 'unreadable file': permissions do not stop this user (root)\n");
            continue;
        }
        // In a child with a deadline: an open that blocks (a FIFO opened without O_NONBLOCK) fails the test.
        const oddfiles::ChildResult child = oddfiles::RunInChild(
            [&] {
                ModelFile file(c.path, norviUtils::MaxModelFileBytes);
                std::vector<uint8_t> content;
                file.ReadRest(content);
                const bool sizeOk = file.GetSize() == c.size && content.empty();
                return static_cast<int>(file.GetFault()) + (sizeOk ? 0 : 100);
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(child.finished) << "did not return within 10 s";
        EXPECT_EQ(child.exitCode, static_cast<int>(c.fault));
    }
    ModelFile sparse(Path("sparse"), norviUtils::MaxModelFileBytes);
    EXPECT_EQ(sparse.GetFaultText(), "2684354560 bytes, more than the 2147483647 bytes a model can hold");
    ModelFile directory(m_Dir, norviUtils::MaxModelFileBytes);
    EXPECT_EQ(directory.GetFaultText(), "not a regular file");
    ModelFile missing(Path("missing"), norviUtils::MaxModelFileBytes);
    EXPECT_EQ(missing.GetFaultText(), "No such file or directory");
}

// The limit is the caller's: a file of exactly the limit is read, one byte more is refused unread.
TEST_F(ModelFileTest, LimitIsInclusive)
{
    const std::string path = Write("ten", "0123456789");
    std::string content;
    ModelFile atLimit(path, 10);
    EXPECT_TRUE(atLimit.ReadRest(content));
    EXPECT_EQ(content, "0123456789");
    ModelFile belowLimit(path, 9);
    EXPECT_EQ(belowLimit.GetFault(), ModelFileFault::TooLarge);
    EXPECT_FALSE(belowLimit.ReadRest(content));
    EXPECT_TRUE(content.empty());
}

// Record-by-record reading: reads stop at the end, seeks beyond it are refused, the rest can be taken whole.
TEST_F(ModelFileTest, ReadsAndSeeksWithinTheFile)
{
    ModelFile file(Write("bytes", "abcdefghij"), norviUtils::MaxModelFileBytes);
    ASSERT_TRUE(file.IsGood());
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_TRUE(file.Seek(8));
    EXPECT_EQ(file.Read(buffer, 16), 2u); // the end of the file is no fault
    EXPECT_EQ(std::string(buffer, 2), "ij");
    EXPECT_EQ(file.Read(buffer, 16), 0u);
    EXPECT_TRUE(file.IsGood());
    EXPECT_FALSE(file.Seek(11));
    EXPECT_EQ(file.GetPosition(), 10u);
    EXPECT_TRUE(file.Seek(10));
    EXPECT_TRUE(file.Seek(4));
    std::vector<uint8_t> rest;
    EXPECT_TRUE(file.ReadRest(rest));
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "efghij");
}

// The size taken at the open bounds every read: growth is not read, shrinking is a read fault.
TEST_F(ModelFileTest, SizeIsTakenAtTheOpen)
{
    const std::string path = Write("changing", "abcdefghij");
    ModelFile grown(path, 10);
    std::ofstream(path, std::ios::binary | std::ios::app) << "klmnopqrstuvwxyz";
    std::string content;
    EXPECT_TRUE(grown.ReadRest(content));
    EXPECT_EQ(content, "abcdefghij");

    ModelFile shrunk(path, 100);
    ASSERT_EQ(truncate(path.c_str(), 4), 0);
    EXPECT_FALSE(shrunk.ReadRest(content));
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(shrunk.GetFault(), ModelFileFault::ReadFailed);
    EXPECT_EQ(shrunk.GetFaultText(), "the file ended at byte 4 of the 26 it had when opened");
    char byte = 0;
    EXPECT_EQ(shrunk.Read(&byte, 1), 0u);
}
