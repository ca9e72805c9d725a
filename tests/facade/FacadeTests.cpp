//
// The facade through its public operations: creation, queries, loading, compilation, inference, profiling
// report and saving, with their status codes and console lines.
//
#include "FacadeTestHelpers.hpp"

#include <velkar/IOrvantis.hpp>
#include <velkar/Orvantis.hpp>

#include <norvi/BackendRegistry.hpp>
#include <norvi/Logging.hpp>
#include <norviOnnxParser/IOnnxParser.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using namespace facadetest;
using velkar::FrontendId;

namespace
{

// Shorthand for two arguments the load calls repeat. This Float32 is the facade's own enum value,
// not norvi::DataType::Float32, which the helper header uses for tensor infos.
constexpr velkar::DataType Float32 = velkar::DataType::Float32;
constexpr velkar::QuantizeDataType NoQuantize = velkar::QuantizeDataType::None;

// Gives an empty text both for an empty file and for one that cannot be opened, since a failed
// open is not reported. A caller that must tell a written file from an absent one has to check for
// emptiness as well.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Replaces whatever the file held before. The stream closes when the function returns, so the
// bytes are on disk before the facade is asked to open the path; a failed open goes unreported.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary);
    file << content;
}

// Fills the dimensions from the front and sets the count separately, so that a test can make the
// two disagree: Shape({1, 224, 224, 3, 0}, 3) stores four non-zero values but declares three. The
// list length is not checked against m_Dims; the callers here pass five values.
velkar::InputShape Shape(std::initializer_list<uint32_t> dims, uint32_t numDims)
{
    velkar::InputShape shape;
    uint32_t i = 0;
    for (uint32_t d : dims)
    {
        shape.m_Dims[i++] = d;
    }
    shape.m_NumDims = numDims;
    return shape;
}

// ---------------------------------------------------------------------------------------------------------
// Creation

TEST(FacadeCreateTest, DefaultAndDirectoryForms)
{
    ScratchDir dir;
    ConsoleCapture console;
    velkar::IOrvantisPtr byDefault = velkar::IOrvantis::Create();
    // The cast picks the path form of Create with a null pointer. That is a refusal, unlike the
    // call without arguments above, which does give a facade.
    velkar::IOrvantisPtr nullPath = velkar::IOrvantis::Create(static_cast<const char*>(nullptr));
    velkar::IOrvantisPtr missingDir = velkar::IOrvantis::Create(dir.Path("no-such-dir").c_str());
    // An existing directory with no backends in it is accepted, while a path that does not exist
    // gives null.
    velkar::IOrvantisPtr emptyDir = velkar::IOrvantis::Create(dir.Root().c_str());
    // Out() holds nothing until Stop() has run, so the capture has to end before the text is
    // compared. GoogleTest also allows only one capture of a stream at a time.
    console.Stop();

    EXPECT_NE(byDefault, nullptr);
    EXPECT_EQ(nullPath, nullptr);
    EXPECT_EQ(missingDir, nullptr);
    EXPECT_NE(emptyDir, nullptr);
    EXPECT_EQ(console.Out(), "");
    // There is no result to check; the test passes if the call returns.
    velkar::IOrvantis::Destroy(nullptr);
}

// One registered name in the list is enough for a facade. The rejected names share a single line,
// in the order given: NoSuchBackend, CpuAcc, Gone prints "NoSuchBackend, Gone" and still succeeds
// through CpuAcc. Names are compared with their case, so "cpuref" is unknown, and a list without
// names gives no facade and no complaint.
TEST(FacadeCreateTest, ListFormChecksTheNamesAgainstTheRegistry)
{
    struct Case
    {
        std::vector<std::string> backends;
        bool expectFacade;
        const char* expectedOut;
    };
    const Case cases[] = {
        {{"CpuRef"}, true, ""},
        {{"CpuAcc", "NoSuchBackend"}, true, "InvalidBackendIds : NoSuchBackend\n"},
        {{"NoSuchBackend", "CpuAcc", "Gone"}, true, "InvalidBackendIds : NoSuchBackend, Gone\n"},
        {{"NoSuchBackend", "Gone"}, false, "InvalidBackendIds : NoSuchBackend, Gone\n"},
        {{"cpuref"}, false, "InvalidBackendIds : cpuref\n"},
        {{}, false, ""},
    };
    for (const Case& c : cases)
    {
        // All cases run through the same two expectations, so the trace is what tells in a failure
        // message which list was at fault.
        SCOPED_TRACE(::testing::PrintToString(c.backends));
        ConsoleCapture console;
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create(c.backends, false);
        console.Stop();
        EXPECT_EQ(facade != nullptr, c.expectFacade);
        EXPECT_EQ(console.Out(), c.expectedOut);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Queries

TEST(FacadeQueryTest, VersionFrontendsDataTypesAndBackends)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    EXPECT_EQ(facade->GetVersion(), "Orvantis Version:3.28");
    EXPECT_EQ(facade->GetSupportedFrontend(),
              (std::vector<FrontendId>{FrontendId::TensorFlow, FrontendId::TFlite, FrontendId::Caffe,
                                       FrontendId::ONNX}));

    // Compared as plain numbers, which fixes both the order of the list and the numeric value of
    // each type. The order is not ascending: 1 comes before 0.
    std::vector<int32_t> dataTypes;
    for (velkar::DataType type : facade->GetSupportedDataType())
    {
        dataTypes.push_back(static_cast<int32_t>(type));
    }
    EXPECT_EQ(dataTypes, (std::vector<int32_t>{1, 0, 2, 3, 4, 5, 6, 7, 8}));

    std::vector<std::string> backends = facade->GetSupportBackendId();
    std::vector<std::string> registered;
    for (const norvi::BackendId& id : norvi::BackendRegistryInstance().GetBackendIds())
    {
        registered.push_back(id.Get());
    }
    // The order of the backends is left open, so both lists are sorted first. Duplicates survive
    // the sort, so a backend reported twice would still make the comparison fail.
    std::sort(backends.begin(), backends.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(backends, registered);
    EXPECT_NE(std::find(backends.begin(), backends.end(), "CpuRef"), backends.end());
    EXPECT_NE(std::find(backends.begin(), backends.end(), "CpuAcc"), backends.end());
}

// A backend whose device state and availability the test chooses.
class StateBackend : public norvi::IBackend
{
public:
    explicit StateBackend(int state) : m_State(state) {}
    const norvi::BackendId& GetId() const override { return m_Id; }
    int GetDeviceState() const override { return m_State; }

private:
    // Must be the same text as the id under which RegisteredTestBackend registers the factory,
    // because the tests query the state by that name.
    norvi::BackendId m_Id = "FacadeTestBackend";
    int m_State;
};

// Keeps a factory in the process-wide backend registry for as long as the object lives. A facade
// lists the backends when it is created, so this object has to exist before the facade does.
struct RegisteredTestBackend
{
    explicit RegisteredTestBackend(norvi::BackendRegistry::FactoryFunction factory)
    {
        norvi::BackendRegistryInstance().Register(m_Id, std::move(factory));
    }
    // A copy would deregister the id at its own end while the first object still counts on it.
    RegisteredTestBackend(const RegisteredTestBackend&) = delete;
    RegisteredTestBackend& operator=(const RegisteredTestBackend&) = delete;
    ~RegisteredTestBackend()
    {
        // Deregisters only what is still there, so the destructor also works after the id has left
        // the registry in some other way. If Register throws in the constructor, this destructor
        // does not run at all.
        if (norvi::BackendRegistryInstance().IsBackendRegistered(m_Id))
        {
            norvi::BackendRegistryInstance().Deregister(m_Id);
        }
    }
    // Declared after the functions but initialised before the constructor body, which already uses
    // it to register.
    norvi::BackendId m_Id = "FacadeTestBackend";
};

TEST(FacadeQueryTest, BackendStateCodes)
{
    {
        // Failure messages of expectations made during a capture go to the captured output too, so
        // one wrong state here can also make the comparison of the text fail.
        ConsoleCapture console;
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        EXPECT_EQ(facade->GetBackendState("CpuRef"), 0);
        EXPECT_EQ(facade->GetBackendState("CpuAcc"), 0);
        EXPECT_EQ(facade->GetBackendState("NoSuchBackend"), 3);
        EXPECT_EQ(facade->GetBackendState(""), 3);
        console.Stop();
        // Only the names that are not registered print a line, in the order of the queries; the
        // two known backends answer silently.
        EXPECT_EQ(console.Out(), "Orvantis::GetBackendState invalid device: NoSuchBackend\n"
                                 "Orvantis::GetBackendState invalid device: \n");
    }

    struct Case
    {
        int deviceState;
        int expected;
    };
    // Idle, busy, busy only while a runtime of this facade runs on it (none here), unknown codes.
    const Case cases[] = {{0, 0}, {1, 2}, {2, 0}, {3, 3}, {-1, 3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.deviceState);
        // The factory copies the state number, so it does not depend on the loop variable. The
        // registration comes before the facade and ends with the iteration, which frees the id for
        // the next case.
        RegisteredTestBackend backend([state = c.deviceState] { return std::make_unique<StateBackend>(state); });
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        EXPECT_EQ(facade->GetBackendState("FacadeTestBackend"), c.expected);
    }
}

// Different ways for a backend to be of no use all end in state 3: a factory that throws, an id
// deregistered after the facade was made, an empty factory and a factory that returns null. The
// console line shows which path was taken: the text of the exception for the first, "invalid
// device" for the next two.
TEST(FacadeQueryTest, UnavailableMissingOrEmptyBackendsAreState3)
{
    {
        RegisteredTestBackend backend(
            []() -> norvi::IBackendUniquePtr { throw BackendUnavailableException("device unplugged"); });
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        // The capture begins after Create, so only the output of the state query is compared.
        ConsoleCapture console;
        EXPECT_EQ(facade->GetBackendState("FacadeTestBackend"), 3);
        console.Stop();
        EXPECT_EQ(console.Out(), "Orvantis::GetBackendState - Exception msg :device unplugged\n");
    }
    {
        // Listed at creation, deregistered since.
        auto backend = std::make_unique<RegisteredTestBackend>([] { return std::make_unique<StateBackend>(0); });
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        // Runs the destructor, and with it Deregister, while the facade lives on. The id is then
        // known to the facade but gone from the registry, and the query has to notice that. This
        // is why the registration is held by a pointer and not as a plain local.
        backend.reset();
        ConsoleCapture console;
        EXPECT_EQ(facade->GetBackendState("FacadeTestBackend"), 3);
        console.Stop();
        EXPECT_EQ(console.Out(), "Orvantis::GetBackendState invalid device: FacadeTestBackend\n");
    }
    std::unique_ptr<RegisteredTestBackend> emptyFactory;
    // Both behaviours of the registry are accepted. If it throws, the pointer stays null and the
    // check below is skipped; if it takes the empty factory, the facade has to cope with it.
    try
    {
        emptyFactory = std::make_unique<RegisteredTestBackend>(norvi::BackendRegistry::FactoryFunction());
    }
    catch (const InvalidArgumentException&)
    {
        // A registry that refuses empty factories leaves nothing to check here.
    }
    if (emptyFactory)
    {
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        ConsoleCapture console;
        EXPECT_EQ(facade->GetBackendState("FacadeTestBackend"), 3);
        console.Stop();
        EXPECT_EQ(console.Out(), "Orvantis::GetBackendState invalid device: FacadeTestBackend\n");
        // The pointer outlives the block above, so the registration has to be ended by hand before
        // the next block registers the same id.
        emptyFactory.reset();
    }
    {
        RegisteredTestBackend nullBackend([] { return norvi::IBackendUniquePtr(); });
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        // Only the state is checked here. The capture merely keeps the output off the console, and
        // its destructor ends it.
        ConsoleCapture console;
        EXPECT_EQ(facade->GetBackendState("FacadeTestBackend"), 3);
    }
}

// Destroying an unknown id, negative ones included, is silently ignored, and asking whether it is
// valid gives false. The size and index helpers throw std::out_of_range instead, which differs
// from a bad index of a loaded network: that gives 0 or false.
TEST(FacadeQueryTest, HelpersOfAnIdThatIsNotLoaded)
{
    velkar::Orvantis facade;
    facade.DestroyNetwork(0);
    facade.DestroyNetwork(-3);
    EXPECT_FALSE(facade.CheckNetworkIdIsValid(0));
    try
    {
        facade.GetOutputSize(5, 0);
        FAIL() << "no exception thrown";
    }
    catch (const std::out_of_range&)
    {
    }
    EXPECT_THROW(facade.GetInputSize(5, 0), std::out_of_range);
    EXPECT_THROW(facade.CheckInputIndexIsValid(5, 0), std::out_of_range);
    EXPECT_THROW(facade.CheckOutputIndexIsValid(5, 0), std::out_of_range);
    // Each call hands out an id and uses it up, so the second gives 1. The failed look-ups before
    // it took none.
    EXPECT_EQ(facade.GenericOrvantisNetworkId(), 0);
    EXPECT_EQ(facade.GenericOrvantisNetworkId(), 1);
}

// Traces three reports to two destinations. The first reaches both the logger and the list, the
// second has no list and is only logged, the third comes while the logger is off and only reaches
// the list. Each destination ends up with two texts. An error goes to the warning logger as well,
// so its record starts with "Warning: ERROR: ".
TEST(FacadeReportTest, ErrorAndWarningGoToTheWarningLoggerAndTheList)
{
    class CollectingSink : public norvi::LogSink
    {
    public:
        void WriteRecord(const std::string& text) override { m_Records.push_back(text); }
        std::vector<std::string> m_Records;
    };

    auto& logger = norvi::SimpleLogger<norvi::LogSeverity::Warning>::Get();
    // The logger is shared by the whole process, so its state is saved first. This has to be a
    // copy of the sinks, since RemoveAllSinks below would empty a mere reference to them.
    const std::vector<std::shared_ptr<norvi::LogSink>> savedSinks = logger.Sinks();
    const bool savedEnabled = logger.Enabled();
    auto sink = std::make_shared<CollectingSink>();
    logger.RemoveAllSinks();
    logger.AddSink(sink);

    std::vector<std::string> messages;
    logger.Enable(true);
    velkar::ReportError("weights missing", messages);
    velkar::ReportWarning("slow path", norvi::EmptyOptional());
    logger.Enable(false);
    velkar::ReportWarning("not logged", messages);

    // Takes out the collecting sink and puts the saved sinks and the enabled flag back, so that
    // later tests in this process log as before.
    logger.RemoveAllSinks();
    for (const auto& s : savedSinks)
    {
        logger.AddSink(s);
    }
    logger.Enable(savedEnabled);

    EXPECT_EQ(sink->m_Records, (std::vector<std::string>{"Warning: ERROR: weights missing",
                                                         "Warning: WARNING: slow path"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"ERROR: weights missing", "WARNING: not logged"}));
}

// ---------------------------------------------------------------------------------------------------------
// Loading, without any model

struct LoadCase
{
    const char* name;
    // When set, a null pointer is passed in place of the path.
    bool nullPath;
    // The front end and the format are plain numbers, cast only at the call, so that a case can
    // use values the enums do not name, such as front end 9 or format 2.
    int32_t frontend;
    int32_t modelFormat;
    std::vector<velkar::InputShape> shapes;
    int expectedStatus;
    const char* expectedOut;
};

// The order of the checks shows in the cases. A bad shape gives 11 without a line, even next to
// the unknown front end 9; an unknown front end gives 2; a format the front end does not take
// gives 11 with a line, although the file does not exist either. In the shape {1, 224, 224, 3, 0},
// three declared dimensions leave the 3 uncounted and five take in the final 0, so both are
// refused.
TEST(FacadeLoadTest, StatusesDecidedBeforeOrWithoutAModel)
{
    ScratchDir dir;
    // Never written. A status other than 6, which an absent file gives in the tests below, shows
    // that the load was refused before the file mattered.
    const std::string missing = dir.Path("missing.orv");
    const LoadCase cases[] = {
        {"null path", true, 1, 0, {}, 0, ""},
        {"shape {1,224,224,3,0} with 3 dims", false, 1, 0, {Shape({1, 224, 224, 3, 0}, 3)}, 11, ""},
        {"shape {1,224,224,3,0} with 5 dims", false, 3, 0, {Shape({1, 224, 224, 3, 0}, 5)}, 11, ""},
        {"shape with 0 dims", false, 0, 0, {Shape({1, 2, 0, 0, 0}, 0)}, 11, ""},
        {"shape starting with 0", false, 2, 0, {Shape({0, 2, 3, 0, 0}, 3)}, 11, ""},
        {"second shape invalid", false, 4, 0, {Shape({1, 2, 0, 0, 0}, 2), Shape({1, 0, 0, 0, 0}, 2)}, 11, ""},
        {"invalid shape before an unknown front end", false, 9, 0, {Shape({2, 2, 0, 0, 0}, 3)}, 11, ""},
        {"front end 5", false, 5, 0, {}, 2, "unknown frontend id : 5\n"},
        {"front end -1", false, -1, 0, {}, 2, "unknown frontend id : -1\n"},
        {"TFlite as text", false, 1, 1, {}, 11,
         "LoadNetwork - ParseException msg: modelformat must be ModelFormat::Binary when frontend is "
         "FrontendId::TFlite\n"},
        {"TFlite with format 2", false, 1, 2, {}, 11,
         "LoadNetwork - ParseException msg: modelformat must be ModelFormat::Binary when frontend is "
         "FrontendId::TFlite\n"},
        {"OrvantisIR as text", false, 4, 1, {}, 11,
         "LoadNetwork - ParseException msg: modelformat must be ModelFormat::Binary when frontend is "
         "FrontendId::OrvantisIR\n"},
    };
    for (const LoadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        velkar::ModelParams params;
        params.m_ModelFormat = static_cast<velkar::ModelFormat>(c.modelFormat);
        params.m_InputShapes = c.shapes;
        params.m_InputNames = {"in"};
        params.m_OutputNames = {"out"};
        // A value that no load here hands out, so a stray write of 0 or -1 on a failed load would
        // be noticed too.
        int networkId = -42;
        ConsoleCapture console;
        const int status = facade->LoadNetwork(c.nullPath ? nullptr : missing.c_str(), networkId,
                                               static_cast<FrontendId>(c.frontend), params, Float32, NoQuantize);
        console.Stop();
        EXPECT_EQ(status, c.expectedStatus);
        EXPECT_EQ(console.Out(), c.expectedOut);
        EXPECT_EQ(networkId, -42) << "the id is written only on success";
    }
}

// The absent file is reported twice, first by the loader and then through the exception of the
// reader. The whole text is compared, including the error code and the source position within it,
// so a change to that message has to be made here as well.
TEST(FacadeLoadTest, MissingOwnFormatFileIsStatus6WithTwoLines)
{
    ScratchDir dir;
    const std::string missing = dir.Path("missing.orv");
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    ConsoleCapture console;
    EXPECT_EQ(facade->LoadNetwork(missing.c_str(), networkId, FrontendId::OrvantisIR, velkar::ModelParams(), Float32,
                                  NoQuantize),
              6);
    console.Stop();
    EXPECT_EQ(console.Out(), "LoadNetwork - file " + missing + " not found.\n" +
                                 "LoadNetwork - Exception msg: Cannot find the file (" + missing +
                                 ") errorCode: system:2  at function Parser [src/Orvantis/OrvantisParser:162]\n");
}

TEST(FacadeLoadTest, DamagedOwnFormatFileIsAParseFailure)
{
    ScratchDir dir;
    const std::string path = dir.Path("garbage.orv");
    WriteFile(path, std::string("this is not a network, only some bytes of text"));
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    ConsoleCapture console;
    EXPECT_EQ(facade->LoadNetwork(path.c_str(), networkId, FrontendId::OrvantisIR, velkar::ModelParams(), Float32,
                                  NoQuantize),
              11);
    console.Stop();
    // A search with rfind from position 0 can only match at the very start, so a result of 0 means
    // that the text begins with this prefix. The rest of the message is left open.
    EXPECT_EQ(console.Out().rfind("LoadNetwork - ParseException msg: ", 0), 0u) << console.Out();
}

// The TensorFlow and Caffe loaders check the shape count before the front end sees the file.
TEST(FacadeLoadTest, TensorFlowAndCaffeNeedAShapePerInputName)
{
    ScratchDir dir;
    // The file is never created, so the complaint about the shapes has to come before any attempt
    // to read it.
    const std::string path = dir.Path("model.pb");
    for (FrontendId frontend : {FrontendId::TensorFlow, FrontendId::Caffe})
    {
        SCOPED_TRACE(static_cast<int>(frontend));
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        velkar::ModelParams params;
        params.m_InputNames = {"x", "y", "z"};
        // Two shapes for three names, which gives "expected=3, got=2" in the message.
        params.m_InputShapes = {Shape({1, 2, 0, 0, 0}, 2), Shape({3, 0, 0, 0, 0}, 1)};
        params.m_OutputNames = {"out"};
        int networkId = -1;
        try
        {
            facade->LoadNetwork(path.c_str(), networkId, frontend, params, Float32, NoQuantize);
            ADD_FAILURE() << "no exception thrown";
        }
        catch (const Exception& e)
        {
            // The handler would also catch classes derived from Exception, so the exact type is
            // compared separately. The point is that this failure leaves LoadNetwork as a plain
            // Exception and is not turned into a status code.
            EXPECT_EQ(typeid(e), typeid(Exception));
            EXPECT_STREQ(e.what(), "Not every input has its tensor shape specified: expected=3, got=2");
        }

        // A fourth shape is ignored, and no shapes at all is no error of the loader.
        params.m_InputShapes.push_back(Shape({4, 0, 0, 0, 0}, 1));
        // There are now four shapes for three names. The count only has to cover the names; a
        // surplus is no error.
        params.m_InputShapes.push_back(Shape({5, 0, 0, 0, 0}, 1));
        // Only the absence of an exception is checked. The status and the console lines depend on
        // the front end and on the file that is not there, so they are swallowed and left open.
        ConsoleCapture console;
        EXPECT_NO_THROW(facade->LoadNetwork(path.c_str(), networkId, frontend, params, Float32, NoQuantize));
        params.m_InputShapes.clear();
        EXPECT_NO_THROW(facade->LoadNetwork(path.c_str(), networkId, frontend, params, Float32, NoQuantize));
    }
}

bool OnnxParserIsPlaceholder()
{
    try
    {
        norviOnnxParser::IOnnxParser::Create()->CreateNetworkFromString("");
    }
    catch (const Exception& e)
    {
        return IsUnavailableInThisBuild(e.what());
    }
    return false;
}

// out = Relu(a), [1, 3] floats, as an ONNX model in protobuf text form.
constexpr const char* OnnxReluText = R"(
ir_version: 7
opset_import { version: 13 }
graph {
  name: "relu"
  node { input: "a" output: "out" op_type: "Relu" }
  input { name: "a" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 3 } } } } }
  output { name: "out" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 3 } } } } }
}
)";

// Format 0 reads the file as binary, while 1 and 2 both read it as text, so the same model file
// fails with 11 under 0 and loads under 2. An output name that the graph does not have is found
// only after the parse and gives 8.
TEST(FacadeOnnxTest, TextAndBinaryFormatsAndTheirFailures)
{
    if (OnnxParserIsPlaceholder())
    {
        GTEST_SKIP() << "the ONNX front end is not in this build";
    }
    ScratchDir dir;
    const std::string model = dir.Path("relu.onnxtxt");
    const std::string missing = dir.Path("missing.onnx");
    WriteFile(model, OnnxReluText);

    struct Case
    {
        const char* name;
        std::string path;
        int32_t modelFormat;
        std::vector<std::string> outputNames;
        int expectedStatus;
        // The console text has to start with this; what follows it is not compared.
        std::string expectedStart;
    };
    const Case cases[] = {
        {"missing binary file", missing, 0, {"out"}, 6,
         "LoadNetwork - file " + missing + " not found.\nLoadNetwork - Exception msg: Invalid (null) filename "},
        {"missing text file", missing, 1, {"out"}, 6,
         "LoadNetwork - file " + missing + " not found.\nLoadNetwork - Exception msg: Invalid (null) filename "},
        {"text read as binary", model, 0, {"out"}, 11, "LoadNetwork - ParseException msg: Failed to parse graph file"},
        {"unknown output name", model, 1, {"nope"}, 8,
         "LoadNetwork - InvalidArgumentException msg: The output layer 'nope' does not exist "},
        {"format 2 is text", model, 2, {"out"}, 1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        velkar::ModelParams params;
        params.m_ModelFormat = static_cast<velkar::ModelFormat>(c.modelFormat);
        params.m_InputNames = {"a"};
        params.m_OutputNames = c.outputNames;
        int networkId = -1;
        ConsoleCapture console;
        EXPECT_EQ(facade->LoadNetwork(c.path.c_str(), networkId, FrontendId::ONNX, params, Float32, NoQuantize),
                  c.expectedStatus);
        console.Stop();
        EXPECT_EQ(console.Out().rfind(c.expectedStart, 0), 0u) << console.Out();
        // Only a successful load gives an id that can be compiled and run, so the refused cases
        // end here.
        if (c.expectedStatus != 1)
        {
            continue;
        }
        ASSERT_EQ(facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {"CpuAcc"}), 1);
        std::vector<TensorData> inputs = {std::vector<float>{-1.f, 0.5f, 3.f}};
        // Filled with 9 beforehand, so that every element of the result, the 0 included, is known
        // to have been written by the run. Relu turns {-1, 0.5, 3} into {0, 0.5, 3}.
        std::vector<TensorData> outputs = {std::vector<float>(3, 9.f)};
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
        EXPECT_EQ(std::get<1>(outputs[0]), (std::vector<float>{0.f, 0.5f, 3.f}));
    }
}

// ---------------------------------------------------------------------------------------------------------
// With small models: a TensorFlow Lite file, and networks saved in the own format

class FacadeModelTest : public ::testing::Test
{
protected:
    // Writes the model and loads it once as a trial. A build without the TensorFlow Lite front end
    // skips the test, and any other failure stops it, so a test body may rely on m_Prelu being a
    // file that loads.
    void SetUp() override
    {
        m_Prelu = m_Dir.Path("prelu.tflite");
        WritePreluTfLite(m_Prelu);
        // The trial uses a facade of its own. Ids are counted per facade, so the first network a
        // test loads into its own facade still gets 0.
        velkar::IOrvantisPtr probe = velkar::IOrvantis::Create();
        int networkId = -1;
        ConsoleCapture console;
        const int status = Load(*probe, networkId);
        console.Stop();
        if (status == 11 && IsUnavailableInThisBuild(console.Out()))
        {
            GTEST_SKIP() << "the TensorFlow Lite front end is not in this build";
        }
        ASSERT_EQ(status, 1) << console.Out();
    }

    // Saves prelu.orv and standin.orv; an empty text when the serializer and the reader are both in this
    // build, otherwise why not.
    std::string SaveOwnFormatModels()
    {
        m_OwnPrelu = m_Dir.Path("prelu.orv");
        m_StandIn = m_Dir.Path("standin.orv");
        std::string whyNot = SaveOwnFormat(*BuildPrelu(), m_OwnPrelu);
        if (whyNot.empty())
        {
            whyNot = SaveOwnFormat(*BuildStandIn(), m_StandIn);
        }
        if (!whyNot.empty())
        {
            // The refusal of a build without the serializer is passed on in its own words. Any
            // other reason gets a prefix, and REQUIRE_OWN_FORMAT then fails the test instead of
            // skipping it.
            return IsUnavailableInThisBuild(whyNot) ? whyNot : "cannot save the test networks: " + whyNot;
        }
        // Writing may work in a build that cannot read the format back, so one file is loaded as
        // well.
        velkar::IOrvantisPtr probe = velkar::IOrvantis::Create();
        int networkId = -1;
        ConsoleCapture console;
        const int status = LoadOwnFormat(*probe, networkId, m_OwnPrelu);
        console.Stop();
        if (status != 1)
        {
            // The console text is part of the answer because it carries the reader's refusal, by
            // which REQUIRE_OWN_FORMAT decides between skipping and failing.
            return "loading the own format gives " + std::to_string(status) + ": " + console.Out();
        }
        return "";
    }

    // Returns the status instead of checking it, so that tests of refused loads can use it with
    // other names or data types. By default it asks for inputs a and b and output out.
    int Load(velkar::IOrvantis& facade, int& networkId, const velkar::ModelParams& params = PreluParams(),
             velkar::DataType dataType = Float32)
    {
        return facade.LoadNetwork(m_Prelu.c_str(), networkId, FrontendId::TFlite, params, dataType, NoQuantize);
    }

    int LoadOwnFormat(velkar::IOrvantis& facade, int& networkId, const std::string& path,
                      const velkar::ModelParams& params = PreluParams())
    {
        return facade.LoadNetwork(path.c_str(), networkId, FrontendId::OrvantisIR, params, Float32, NoQuantize);
    }

    // Uses EXPECT because the ASSERT macros can only stand in functions that return void. After a
    // failed load it therefore goes on and returns -1, and the failure is already recorded.
    int LoadAndCompile(velkar::IOrvantis& facade, const std::string& backend)
    {
        int networkId = -1;
        EXPECT_EQ(Load(facade, networkId), 1);
        EXPECT_EQ(facade.NetworkCompile(networkId, velkar::RuntimeOptions(), {backend}), 1);
        return networkId;
    }

    static std::vector<TensorData> PreluInputs()
    {
        return {std::vector<float>{1.f, -4.f, 2.f}, std::vector<float>{0.5f, 0.25f, -3.f}};
    }
    // Worked out from PreluInputs: 1 and 2 are not negative and stay as they are, while -4 becomes
    // -4 * 0.25 = -1. The slopes 0.5 and -3 play no part, so a result that used them would be
    // noticed.
    static std::vector<float> PreluExpected() { return {1.f, -1.f, 2.f}; }

    // GoogleTest makes a new fixture object for each test, so each test has its own directory and
    // cannot see files left by another.
    ScratchDir m_Dir;
    std::string m_Prelu;
    std::string m_OwnPrelu;
    std::string m_StandIn;
};

// Skips the test, saying why, when the own format cannot be written and read in this build.
#define REQUIRE_OWN_FORMAT()                                                                                       \
    do                                                                                                             \
    {                                                                                                              \
        const std::string whyNot = SaveOwnFormatModels();                                                          \
        if (IsUnavailableInThisBuild(whyNot))                                                                      \
        {                                                                                                          \
            GTEST_SKIP() << whyNot;                                                                                \
        }                                                                                                          \
        ASSERT_EQ(whyNot, "");                                                                                     \
    } while (false)

TEST_F(FacadeModelTest, NetworkIdsCountFromZeroAndAreNeverReused)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int first = -1;
    int second = -1;
    int third = -1;
    int unused = -1;
    EXPECT_EQ(Load(*facade, first), 1);
    // Neither input nor output names are requested here, and the network is still loaded and
    // counted.
    EXPECT_EQ(Load(*facade, second, velkar::ModelParams()), 1);
    {
        ConsoleCapture console;
        EXPECT_EQ(facade->LoadNetwork(m_Dir.Path("missing").c_str(), unused, FrontendId::OrvantisIR,
                                      velkar::ModelParams(), Float32, NoQuantize),
                  6);
    }
    // The second call meets an id that is already gone and 17 was never given out; both are
    // ignored.
    facade->DestroyNetwork(0);
    facade->DestroyNetwork(0);
    facade->DestroyNetwork(17);
    // Neither the failed load nor the destroyed id 0 affects the counter: after 0 and 1 the next
    // network gets 2.
    EXPECT_EQ(Load(*facade, third), 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(third, 2);
    EXPECT_EQ(unused, -1);

    // The destroyed id is gone for every operation that takes one.
    std::vector<TensorData> inputs = PreluInputs();
    std::vector<TensorData> outputs = {std::vector<float>(3)};
    EXPECT_EQ(facade->NetworkCompile(0, velkar::RuntimeOptions(), {"CpuRef"}), 7);
    EXPECT_EQ(facade->Inference(0, inputs, outputs, velkar::Priority::Low), 7);
    EXPECT_EQ(facade->SerializerNetwork(m_Dir.Path("zero.orv").c_str(), 0), 7);
}

TEST_F(FacadeModelTest, BindingsAreStoredInTheCallersOrder)
{
    velkar::Orvantis facade;
    velkar::ModelParams params;
    // A name may be requested twice. The network has two inputs, but three bindings are stored, so
    // index 2 is valid and 3 is the first that is not.
    params.m_InputNames = {"b", "a", "b"};
    params.m_OutputNames = {"out"};
    int networkId = -1;
    ASSERT_EQ(Load(facade, networkId, params), 1);
    EXPECT_TRUE(facade.CheckInputIndexIsValid(networkId, 2));
    EXPECT_FALSE(facade.CheckInputIndexIsValid(networkId, 3));
    EXPECT_TRUE(facade.CheckOutputIndexIsValid(networkId, 0));
    EXPECT_FALSE(facade.CheckOutputIndexIsValid(networkId, 1));
    // Sizes count elements, not bytes: [1, 3] gives 3. An index past the stored bindings gives 0
    // and does not throw.
    EXPECT_EQ(facade.GetInputSize(networkId, 0), 3u);
    EXPECT_EQ(facade.GetInputSize(networkId, 3), 0u);
    EXPECT_EQ(facade.GetOutputSize(networkId, 0), 3u);
    EXPECT_EQ(facade.GetOutputSize(networkId, 1), 0u);

    // No input names: the network is still stored.
    velkar::ModelParams noInputs;
    noInputs.m_OutputNames = {"out"};
    int bare = -1;
    ASSERT_EQ(Load(facade, bare, noInputs), 1);
    EXPECT_FALSE(facade.CheckInputIndexIsValid(bare, 0));
}

TEST_F(FacadeModelTest, LoadStatusesAfterTheParse)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    {
        ConsoleCapture console;
        // The supported data types are numbered 0 to 8, so 9 and -1 lie just outside on either
        // side.
        EXPECT_EQ(Load(*facade, networkId, PreluParams(), static_cast<velkar::DataType>(9)), 10);
        EXPECT_EQ(Load(*facade, networkId, PreluParams(), static_cast<velkar::DataType>(-1)), 10);
        console.Stop();
        EXPECT_EQ(console.Out(), "LoadNetwork - DataType is invalid\nLoadNetwork - DataType is invalid\n");
    }
    {
        velkar::ModelParams unknownName = PreluParams();
        // The first name exists and the second does not, so one good name does not save the load.
        // The message lists the inputs the model really has.
        unknownName.m_InputNames = {"a", "nope"};
        ConsoleCapture console;
        EXPECT_EQ(Load(*facade, networkId, unknownName), 11);
        console.Stop();
        EXPECT_EQ(console.Out().rfind("LoadNetwork - ParseException msg: No input binding found for subgraph:0 "
                                      "and name:nope. Possible inputs are: ['a' 'b' ] ",
                                      0),
                  0u)
            << console.Out();
    }
    {
        // A file that exists but is no model.
        const std::string text = m_Dir.Path("text.tflite");
        // The file can be found, so the failure is 11 from the parser and not 6.
        WriteFile(text, "not a flatbuffer");
        ConsoleCapture console;
        EXPECT_EQ(facade->LoadNetwork(text.c_str(), networkId, FrontendId::TFlite, PreluParams(), Float32,
                                      NoQuantize),
                  11);
        console.Stop();
        EXPECT_EQ(console.Out().rfind("LoadNetwork - ParseException msg: Buffer doesn't conform", 0), 0u)
            << console.Out();
    }
    {
        const std::string missing = m_Dir.Path("missing.tflite");
        ConsoleCapture console;
        EXPECT_EQ(facade->LoadNetwork(missing.c_str(), networkId, FrontendId::TFlite, PreluParams(), Float32,
                                      NoQuantize),
                  6);
        console.Stop();
        // The compared prefix stops after the file name, so the rest of the parser's message may
        // change without breaking this test.
        EXPECT_EQ(console.Out().rfind("LoadNetwork - file " + missing + " not found.\n" +
                                          "LoadNetwork - Exception msg: Cannot find the file (" + missing + ")",
                                      0),
                  0u)
            << console.Out();
    }
    EXPECT_EQ(networkId, -1);
    // Format 3 is read as binary; the failed loads consumed no id.
    velkar::ModelParams format3 = PreluParams();
    // Formats 1 and 2 are refused for this front end in the test of the early statuses, whereas 3
    // passes for binary.
    format3.m_ModelFormat = static_cast<velkar::ModelFormat>(3);
    EXPECT_EQ(Load(*facade, networkId, format3), 1);
    EXPECT_EQ(networkId, 0);
}

TEST_F(FacadeModelTest, OwnFormatLoadStatuses)
{
    // Fills in m_OwnPrelu and m_StandIn, so it has to come before they are used. It also has to
    // stand in the test body itself, because skipping works by returning from the function around
    // it.
    REQUIRE_OWN_FORMAT();
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    const std::string empty = m_Dir.Path("empty.orv");
    WriteFile(empty, "");
    struct Case
    {
        const char* name;
        std::string path;
        std::vector<std::string> inputNames;
        int expectedStatus;
        std::string expectedStart;
    };
    // The directory and the endless device have to be refused in the same way as the empty file. A
    // reader that took in everything up to the end of the file would never return from /dev/zero.
    const Case cases[] = {
        {"empty file", empty, {"a", "b"}, 8, "LoadNetwork - InvalidArgumentException msg: Invalid (null) binary content"},
        {"directory", m_Dir.Root(), {"a", "b"}, 8,
         "LoadNetwork - InvalidArgumentException msg: Invalid (null) binary content"},
        {"endless device", "/dev/zero", {"a", "b"}, 8,
         "LoadNetwork - InvalidArgumentException msg: Invalid (null) binary content"},
        {"unknown input name", m_OwnPrelu, {"a", "nope"}, 11,
         "LoadNetwork - ParseException msg: No input binding found for layer:nope / "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        velkar::ModelParams params = PreluParams();
        params.m_InputNames = c.inputNames;
        ConsoleCapture console;
        EXPECT_EQ(LoadOwnFormat(*facade, networkId, c.path, params), c.expectedStatus);
        console.Stop();
        EXPECT_EQ(console.Out().rfind(c.expectedStart, 0), 0u) << console.Out();
    }
    // None of the refused loads wrote the id or used one up, so the good load that follows gets 0.
    EXPECT_EQ(networkId, -1);
    EXPECT_EQ(LoadOwnFormat(*facade, networkId, m_OwnPrelu), 1);
    EXPECT_EQ(networkId, 0);
}

// One registered name is enough to compile, wherever it stands in the list, and the rejected names
// are only reported. With m_UseAllBackends set the given names are not looked at, so NoSuchBackend
// causes no line in the last case.
TEST_F(FacadeModelTest, CompileStatusesAndLines)
{
    struct Case
    {
        const char* name;
        int networkIdDelta; // added to the loaded id
        bool useAllBackends;
        std::vector<std::string> backends;
        int expectedStatus;
        const char* expectedOut;
    };
    const Case cases[] = {
        {"id not loaded", 1, false, {"CpuRef"}, 7, ""},
        {"no backends", 0, false, {}, 3, ""},
        {"only unregistered", 0, false, {"NoSuchBackend"}, 3, "InvalidBackendIds : NoSuchBackend\n"},
        {"CpuAcc and an unregistered name", 0, false, {"CpuAcc", "NoSuchBackend"}, 1,
         "InvalidBackendIds : NoSuchBackend\n"},
        {"an unregistered name first", 0, false, {"NoSuchBackend", "CpuRef"}, 1,
         "InvalidBackendIds : NoSuchBackend\n"},
        {"every registered backend", 0, true, {}, 1, ""},
        {"every registered backend replaces the names", 0, true, {"NoSuchBackend"}, 1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new facade for each case keeps a compilation from one case out of the next.
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        int networkId = -1;
        ASSERT_EQ(Load(*facade, networkId), 1);
        velkar::RuntimeOptions options;
        options.m_UseAllBackends = c.useAllBackends;
        ConsoleCapture console;
        // The loaded id is 0, so a delta of 1 asks for network 1, which does not exist.
        EXPECT_EQ(facade->NetworkCompile(networkId + c.networkIdDelta, options, c.backends), c.expectedStatus);
        console.Stop();
        EXPECT_EQ(console.Out(), c.expectedOut);
    }
}

TEST_F(FacadeModelTest, ThreadCountFromTheEnvironment)
{
    // The facade gives the runtime no options: ORVANTIS_NUM_THREADS sets CpuAcc's thread count, and a value that
    // is no count fails the compilation with the runtime's sentence instead of being ignored.
    struct Case
    {
        const char* value;
        int expectedStatus;
        const char* expectedOut;
    };
    const Case cases[] = {
        {"1", 1, ""},
        {"2", 1, ""},
        {"0", 1, ""},
        {"eight", 0,
         "NetworkCompile - Exception msg :ORVANTIS_NUM_THREADS='eight' is not a thread count; it takes a whole "
         "number of threads from 0 to 1024 (0: one per CPU this process may run on)\n"},
    };
    const char* old = std::getenv("ORVANTIS_NUM_THREADS");
    // Copied at once, because the text behind the pointer from getenv may change or vanish when
    // setenv runs below. Afterwards the pointer itself only tells whether the variable was set at
    // all.
    const std::string saved = old != nullptr ? old : "";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // Set before the facade and its runtime are made; the last argument replaces the value of
        // the previous case.
        setenv("ORVANTIS_NUM_THREADS", c.value, 1);
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        int networkId = -1;
        ASSERT_EQ(Load(*facade, networkId), 1);
        ConsoleCapture console;
        EXPECT_EQ(facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {"CpuAcc"}), c.expectedStatus);
        console.Stop();
        EXPECT_EQ(console.Out(), c.expectedOut);
        std::vector<TensorData> inputs = PreluInputs();
        std::vector<TensorData> outputs = {std::vector<float>(3, 7.f)};
        // The same expected number serves both calls: a compiled network runs with 1, and one
        // whose compilation failed with 0 has nothing to run and gives 0 again.
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Medium), c.expectedStatus);
    }
    // A variable that was not set before is removed again and not left behind with an empty value.
    if (old != nullptr)
    {
        setenv("ORVANTIS_NUM_THREADS", saved.c_str(), 1);
    }
    else
    {
        unsetenv("ORVANTIS_NUM_THREADS");
    }
}

TEST_F(FacadeModelTest, StandInNetworkDoesNotCompileAndDoesNotRun)
{
    REQUIRE_OWN_FORMAT();
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    velkar::ModelParams params;
    params.m_InputNames = {"in"};
    params.m_OutputNames = {"out"};
    int networkId = -1;
    ASSERT_EQ(LoadOwnFormat(*facade, networkId, m_StandIn, params), 1);
    {
        ConsoleCapture console;
        EXPECT_EQ(facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {"CpuRef", "CpuAcc"}), 4);
        console.Stop();
        // Only the end of the output is compared, since other lines may be written before the
        // facade adds its own.
        const std::string line = "NetworkCompile - Optimize returned nullptr.\n";
        // The sizes are unsigned, so without this check a shorter output would make the
        // subtraction below wrap around to a huge position.
        ASSERT_GE(console.Out().size(), line.size());
        EXPECT_EQ(console.Out().substr(console.Out().size() - line.size()), line) << console.Out();
    }
    std::vector<TensorData> inputs = {std::vector<float>(3, 1.f)};
    std::vector<TensorData> outputs = {std::vector<float>(3, 7.f)};
    EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Medium), 0);
    // The container still holds the 7s it was filled with, so the refused run did not touch it.
    EXPECT_EQ(std::get<1>(outputs[0]), std::vector<float>(3, 7.f));
}

TEST_F(FacadeModelTest, UncompiledNetworkDoesNotRun)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    ASSERT_EQ(Load(*facade, networkId), 1);
    std::vector<TensorData> inputs = PreluInputs();
    std::vector<TensorData> outputs = {std::vector<float>(3, 7.f)};
    ConsoleCapture console;
    // The id is loaded, so this is not the 7 of an unknown id. A network without a compilation
    // gives 0, prints nothing and leaves the output as it was.
    EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::High), 0);
    console.Stop();
    EXPECT_EQ(console.Out(), "");
    EXPECT_EQ(std::get<1>(outputs[0]), std::vector<float>(3, 7.f));
}

TEST_F(FacadeModelTest, RecompilingKeepsTheNetworkRunnable)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    ASSERT_EQ(Load(*facade, networkId), 1);
    std::vector<TensorData> inputs = PreluInputs();
    // CpuRef appears at both ends so that the change of backend is tried in both directions on the
    // same network.
    for (const char* backend : {"CpuRef", "CpuAcc", "CpuRef"})
    {
        SCOPED_TRACE(backend);
        ASSERT_EQ(facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {backend}), 1);
        // Made anew and filled with 7 in each round, so that a result left over from the previous
        // backend cannot pass for a new one.
        std::vector<TensorData> outputs = {std::vector<float>(3, 7.f)};
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
        EXPECT_EQ(std::get<1>(outputs[0]), PreluExpected());
    }
    // A compilation refused before a new runtime is made leaves the last one in place.
    ConsoleCapture console;
    EXPECT_EQ(facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {"NoSuchBackend"}), 3);
    console.Stop();
    std::vector<TensorData> outputs = {std::vector<float>(3, 7.f)};
    EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
    EXPECT_EQ(std::get<1>(outputs[0]), PreluExpected());
}

// Runs its tests once for each backend named in the instantiation below; GetParam() gives the
// name. The model file and the skip in SetUp are those of the base fixture.
class FacadeInferenceTest : public FacadeModelTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(FacadeInferenceTest, RunsOnTheCallersContainers)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    const int networkId = LoadAndCompile(*facade, GetParam());
    std::vector<TensorData> inputs = PreluInputs();
    std::vector<TensorData> outputs = {std::vector<float>(3, 7.f)};
    ConsoleCapture console;
    EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
    console.Stop();
    EXPECT_EQ(console.Out(), "");
    EXPECT_EQ(std::get<1>(outputs[0]), PreluExpected());

    // Inputs given in the order of the requested names: b first.
    velkar::ModelParams swapped = PreluParams();
    swapped.m_InputNames = {"b", "a"};
    int swappedId = -1;
    ASSERT_EQ(Load(*facade, swappedId, swapped), 1);
    ASSERT_EQ(facade->NetworkCompile(swappedId, velkar::RuntimeOptions(), {GetParam()}), 1);
    // The first container is b and the second is a, as in the requested names: -1 * 2 = -2, -5 * 2
    // = -10, and 0 stays 0. Had the inputs been taken in the model's own order, the result would
    // have been {2, 2, 2}.
    std::vector<TensorData> swappedInputs = {std::vector<float>{2.f, 2.f, 2.f}, std::vector<float>{-1.f, -5.f, 0.f}};
    EXPECT_EQ(facade->Inference(swappedId, swappedInputs, outputs, velkar::Priority::Low), 1);
    EXPECT_EQ(std::get<1>(outputs[0]), (std::vector<float>{-2.f, -10.f, 0.f}));
}

// An output that is too short gives 5 with the needed element count. Every other mismatch in
// number, size or type gives 8. Three bytes for three floats pass the element count and fail only
// on the byte size, 3 against 3 * 4 = 12. The messages are compared letter for letter, "numberof"
// included.
TEST_P(FacadeInferenceTest, RefusedRunsWithTheirStatusesAndLines)
{
    struct Case
    {
        const char* name;
        std::vector<TensorData> inputs;
        std::vector<TensorData> outputs;
        int expectedStatus;
        const char* expectedOut;
    };
    const std::vector<TensorData> goodInputs = PreluInputs();
    const Case cases[] = {
        {"output one element short", goodInputs, {std::vector<float>(2)}, 5,
         "Inference - Exception msg :Not enough data for output #0: expected 3 elements, got 2\n"},
        {"empty output container", goodInputs, {std::vector<int>()}, 5,
         "Inference - Exception msg :Not enough data for output #0: expected 3 elements, got 0\n"},
        {"output one element long", goodInputs, {std::vector<float>(4)}, 8,
         "Inference EnqueueWorkload - Exception msg :Output tensor has incorrect size\n"},
        {"an extra output container", goodInputs, {std::vector<float>(3), std::vector<float>(5)}, 8,
         "Inference EnqueueWorkload - Exception msg :Number of outputs does not match numberof tensor data "
         "containers: 1 != 2\n"},
        {"no output container", goodInputs, {}, 8,
         "Inference EnqueueWorkload - Exception msg :Number of outputs does not match numberof tensor data "
         "containers: 1 != 0\n"},
        {"one input container", {std::vector<float>(3)}, {std::vector<float>(3)}, 8,
         "Inference EnqueueWorkload - Exception msg :The number of inputs does not match number of tensor data "
         "containers: 2 != 1\n"},
        {"input one element long", {std::vector<float>(3), std::vector<float>(4)}, {std::vector<float>(3)}, 8,
         "Inference EnqueueWorkload - Exception msg :The input tensor has incorrect size (expected 3 got 4)\n"},
        {"bytes for a float input", {std::vector<uint8_t>(3), std::vector<float>(3)}, {std::vector<float>(3)}, 8,
         "Inference EnqueueWorkload - Exception msg :The input tensor has incorrect byte size (expected 12 got 3)\n"},
        {"bytes for a float output", goodInputs, {std::vector<uint8_t>(3)}, 8,
         "Inference EnqueueWorkload - Exception msg :Output tensor has incorrect byte size (expected 12 got 3)\n"},
    };
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    // One compiled network serves all the cases, so each refused run also has to leave it able to
    // answer the next one.
    const int networkId = LoadAndCompile(*facade, GetParam());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases are const, while the containers handed to Inference can be written to, so each
        // case works on copies.
        std::vector<TensorData> inputs = c.inputs;
        std::vector<TensorData> outputs = c.outputs;
        ConsoleCapture console;
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), c.expectedStatus);
        console.Stop();
        EXPECT_EQ(console.Out(), c.expectedOut);
    }
    std::vector<TensorData> inputs = goodInputs;
    std::vector<TensorData> outputs = {std::vector<float>(3)};
    EXPECT_EQ(facade->Inference(networkId + 1, inputs, outputs, velkar::Priority::Low), 7);
}

// Without this line the parameterised tests would have no values to run with. Every backend named
// here has to be able to compile the Prelu model.
INSTANTIATE_TEST_SUITE_P(Backends, FacadeInferenceTest, ::testing::Values("CpuRef", "CpuAcc"));

// Runs the body in the scratch directory, where the profiling report is written.
class WorkingDirectory
{
public:
    // The old directory is saved before the change. The current directory belongs to the whole
    // process, so relative paths used anywhere else are affected while this object lives.
    explicit WorkingDirectory(const std::string& path) : m_Saved(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    // In the test below this runs before the fixture removes its scratch directory, because a
    // local of the test body ends before the fixture does. The process is therefore no longer
    // inside the directory when it is deleted.
    ~WorkingDirectory() { std::filesystem::current_path(m_Saved); }

private:
    std::filesystem::path m_Saved;
};

TEST_F(FacadeModelTest, ProfilingReportIsRewrittenOnlyWhenProfiling)
{
    // The report goes to the current directory under a fixed name, so the test moves there to know
    // where to look and to leave nothing elsewhere.
    WorkingDirectory cwd(m_Dir.Root());
    const std::string report = m_Dir.Path("profilingmessage.txt");
    std::vector<TensorData> inputs = PreluInputs();

    {
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create({"CpuRef"}, true);
        const int networkId = LoadAndCompile(*facade, "CpuRef");
        // Written after the compilation, so any change seen below must come from the run itself.
        WriteFile(report, "stale");
        std::vector<TensorData> outputs = {std::vector<float>(3)};
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
        const std::string written = ReadFile(report);
        EXPECT_NE(written, "stale");
        // Needed next to the comparison above, because ReadFile also gives an empty text for a
        // file that is gone.
        EXPECT_FALSE(written.empty());

        // Runs refused with 5 or 8 write no report.
        WriteFile(report, "stale");
        std::vector<TensorData> shortOutputs = {std::vector<float>(2)};
        std::vector<TensorData> longOutputs = {std::vector<float>(4)};
        ConsoleCapture console;
        EXPECT_EQ(facade->Inference(networkId, inputs, shortOutputs, velkar::Priority::Low), 5);
        EXPECT_EQ(facade->Inference(networkId, inputs, longOutputs, velkar::Priority::Low), 8);
        console.Stop();
        EXPECT_EQ(ReadFile(report), "stale");
    }
    {
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create({"CpuRef"}, false);
        const int networkId = LoadAndCompile(*facade, "CpuRef");
        std::vector<TensorData> outputs = {std::vector<float>(3)};
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
        // The marker is the one left by the block above, so a facade without profiling must not
        // have touched the file.
        EXPECT_EQ(ReadFile(report), "stale");
    }
    {
        // A report that cannot be opened changes no result and says so on standard error.
        std::filesystem::remove(report);
        // A directory with the name of the report makes opening it for writing fail, whatever
        // rights the user has.
        std::filesystem::create_directory(report);
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create({"CpuRef"}, true);
        const int networkId = LoadAndCompile(*facade, "CpuRef");
        std::vector<TensorData> outputs = {std::vector<float>(3)};
        ConsoleCapture console;
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
        console.Stop();
        EXPECT_EQ(console.Err(), "stdout open failed\n");
        EXPECT_EQ(console.Out(), "");
        EXPECT_EQ(std::get<1>(outputs[0]), PreluExpected());
    }
}

// Does not require the own format, so these statuses have to hold in a build without the
// serializer as well.
TEST_F(FacadeModelTest, SavingStatuses)
{
    // Has to exist, so that the cases with a trailing separator or a dot are refused for their
    // form and not for an absent directory.
    std::filesystem::create_directory(m_Dir.Path("sub"));
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    ASSERT_EQ(Load(*facade, networkId), 1);

    struct Case
    {
        const char* name;
        bool nullPath;
        std::string path;
        int networkIdDelta;
        int expectedStatus;
    };
    const Case cases[] = {
        {"null path", true, "", 0, 8},
        {"empty path", false, "", 0, 8},
        {"dot", false, ".", 0, 8},
        {"trailing separator", false, m_Dir.Path("sub") + "/", 0, 8},
        {"last component dot", false, m_Dir.Path("sub") + "/.", 0, 8},
        {"directory that does not exist", false, m_Dir.Path("no-such-dir/model.orv"), 0, 8},
        {"existing directory as the file", false, m_Dir.Path("sub"), 0, 8},
        {"id not loaded", false, m_Dir.Path("other.orv"), 1, 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        EXPECT_EQ(facade->SerializerNetwork(c.nullPath ? nullptr : c.path.c_str(), networkId + c.networkIdDelta),
                  c.expectedStatus);
        console.Stop();
        EXPECT_EQ(console.Out(), "");
    }
    // A refused save leaves nothing behind: the directory is not created, no file appears for the
    // unknown id, and the existing directory stays empty.
    EXPECT_FALSE(std::filesystem::exists(m_Dir.Path("no-such-dir")));
    EXPECT_FALSE(std::filesystem::exists(m_Dir.Path("other.orv")));
    EXPECT_TRUE(std::filesystem::is_empty(m_Dir.Path("sub")));
}

TEST_F(FacadeModelTest, SavedNetworkLoadsBackAndGivesTheSameOutputs)
{
    REQUIRE_OWN_FORMAT();
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    ASSERT_EQ(Load(*facade, networkId), 1);
    const std::string saved = m_Dir.Path("saved.orv");
    WriteFile(saved, std::string(100000, 'x')); // an existing file is emptied first
    ASSERT_EQ(facade->SerializerNetwork(saved.c_str(), networkId), 1);

    int reloaded = -1;
    // The default parameters ask for a, b and out, so the names from the TensorFlow Lite file must
    // have survived the saving too.
    ASSERT_EQ(LoadOwnFormat(*facade, reloaded, saved), 1);
    ASSERT_EQ(facade->NetworkCompile(reloaded, velkar::RuntimeOptions(), {"CpuAcc"}), 1);
    std::vector<TensorData> inputs = PreluInputs();
    std::vector<TensorData> outputs = {std::vector<float>(3)};
    EXPECT_EQ(facade->Inference(reloaded, inputs, outputs, velkar::Priority::Low), 1);
    EXPECT_EQ(std::get<1>(outputs[0]), PreluExpected());

    // The stored network is saved as loaded, also after it was compiled.
    ASSERT_EQ(facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {"CpuRef"}), 1);
    const std::string again = m_Dir.Path("again.orv");
    ASSERT_EQ(facade->SerializerNetwork(again.c_str(), networkId), 1);
    // Compares byte for byte, so saving the same network twice has to give identical files, and
    // compiling must not change the stored network.
    EXPECT_EQ(ReadFile(again), ReadFile(saved));
}

} // namespace
