//
// orvantis-run: load, compile, run and save a model from the command line; list a model's inputs and outputs.
// `orvantis-run --help` lists the options (the table in ParseOptions).
//
// Inputs and outputs default to every one the model declares, and each one's shape and element type to the
// model's. TYPE is the container the data is given in: f32, i32 or u8 (the one-byte types); SHAPE ("1x224x224x3")
// is read by the TensorFlow and Caffe front ends only. Without an input file every input receives a fixed
// pattern. The input and output files hold raw little-endian values of all inputs (outputs) one after another.
//
// Exit status: 0 success, 1 a failure (what failed is printed, with the facade's status code), 2 a bad command
// line.
//
#include <velkar/IOrvantis.hpp>
#include <velkar/Orvantis.hpp>
#include <velkar/OrvantisVersion.hpp>

#include <norvi/BackendRegistry.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>
#include <norvi/Logging.hpp>
#include <norviCaffeParser/ICaffeParser.hpp>
#include <norviDeserializer/IDeserializer.hpp>
#include <norviOnnxParser/IOnnxParser.hpp>
#include <norviTfLiteParser/ITfLiteParser.hpp>
#include <norviTfParser/ITfParser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Counts on the steady clock, so a change of the system time during a run cannot distort a result
// or make it negative. The value keeps its fraction: 1500 microseconds come back as 1.5.
double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The containers a tensor can be held in. A new enumerator needs its own case in TypeText and
// MakeContainer, whose default branches would otherwise treat it as f32, an entry in ParseType's
// list, and a row in ContainerFor if the model's types are to lead to it.
enum class ElementType
{
    Float32,
    Int32,
    UInt8
};

// One --input or --output. ParseTensorArg fills it from the command line and ResolveTensors
// completes it; once that has returned true m_Type is set, and RunModel dereferences it without a
// further check.
struct TensorArg
{
    std::string m_Name;
    // Empty means that no shape was given, so ParseModel and RunModel pass none on. ParseShape
    // keeps it to at most five sizes, none of them zero.
    std::vector<uint32_t> m_Shape;
    /// Empty: the model's.
    std::optional<ElementType> m_Type;
};

/// The facade writes its profiling report here, in the working directory.
constexpr const char* FacadeProfileFile = "profilingmessage.txt";

// The defaults here hold for each option that is not given. Single values are overwritten when an
// option is repeated, while inputs and outputs accumulate in the order given, which is also their
// order in the raw files.
struct Options
{
    // May stay empty only together with m_Demo; ParseOptions refuses any other command line
    // without it.
    std::string m_Model;
    velkar::FrontendId m_Frontend = velkar::FrontendId::TFlite;
    bool m_Text = false;
    std::vector<TensorArg> m_Inputs;
    std::vector<TensorArg> m_Outputs;
    // Order matters, as it is the order of preference. The same list goes to the facade's creation
    // and to the compilation, and the demo turns it into backend ids.
    std::vector<std::string> m_Backends = {"CpuAcc"};
    unsigned int m_Runs = 1;
    unsigned int m_Warmup = 0;
    std::string m_InputFile;
    std::string m_OutputFile;
    std::string m_SavePath;
    bool m_Profile = false;
    // The default is the very file the facade writes, in which case PlaceProfile has nothing to
    // move.
    std::string m_ProfilePath = FacadeProfileFile;
    bool m_List = false;
    bool m_Demo = false;
};

/// One command-line option: its name, the name of its value (null for a flag), its help line and what it sets.
struct OptionSpec
{
    // The full spelling with its dashes; ParseOptions compares it with the argument exactly, so
    // "--runs=3" matches nothing.
    const char* m_Name;
    // Beyond being help text this steers the parsing: a leading '[' marks the value as optional,
    // as in "[PATH]". "NAME[:TYPE]" starts with a letter, so that value is required.
    const char* m_Value;
    const char* m_Help;
    // Called once for each time the option appears, with an empty string for a flag or for an
    // optional value left out. It may end the program, as --help and a bad count do.
    std::function<void(Options&, const std::string&)> m_Set;
};

// Declared ahead because the two depend on each other: PrintUsage walks the table, and setters in
// the table call PrintUsage and Usage.
const std::vector<OptionSpec>& OptionTable();

void PrintUsage(std::ostream& out)
{
    out << "usage: orvantis-run --model PATH --frontend NAME [--input NAME[:SHAPE][:TYPE]]... "
           "[--output NAME[:TYPE]]... [options]\n"
           "       orvantis-run --model PATH --frontend NAME --list\n"
           "       orvantis-run --demo [--backends ...] [--runs N]\n"
           "Inputs and outputs default to all of the model's, their shapes and types to the model's.\n"
           "TYPE: f32, i32 or u8 (one-byte types); SHAPE: 1x224x224x3 (TensorFlow and Caffe only).\n"
           "Exit status: 0 success, 1 a failure (the facade's status code is printed), 2 a bad command line.\n"
           "options:\n";
    for (const OptionSpec& option : OptionTable())
    {
        std::string name = std::string("  ") + option.m_Name + (option.m_Value ? std::string(" ") + option.m_Value : "");
        // Pads to column 32 so that the help texts line up, and keeps at least two spaces after a
        // longer name. "  --input NAME[:SHAPE][:TYPE]" has 29 characters, so max(31, 32) still
        // gives 32.
        name.resize(std::max<size_t>(name.size() + 2, 32), ' ');
        out << name << option.m_Help << "\n";
    }
}

// Ends the process with status 2 and never returns, which lets the parsing functions use it in
// place of an error result. As std::exit does not unwind the stack, destructors of the callers'
// locals do not run.
[[noreturn]] void Usage(const std::string& problem)
{
    std::cerr << "orvantis-run: " << problem << "\n";
    PrintUsage(std::cerr);
    std::exit(2);
}

// Empty parts between separators are kept, but a trailing separator adds none: "a,,b" gives "a",
// "", "b", while "a," gives just "a". An empty text gives an empty list, so callers must not take
// a first part for granted.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
    {
        parts.push_back(part);
    }
    return parts;
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
    {
        // The separator depends on whether any text is there yet, so none leads or trails:
        // "CpuAcc" and "CpuRef" become "CpuAcc, CpuRef".
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// The one place that spells the type names: ParseType compares against these texts, so what is
// printed in a message can be typed back on the command line.
const char* TypeText(ElementType type)
{
    switch (type)
    {
        case ElementType::Int32: return "i32";
        case ElementType::UInt8: return "u8";
        case ElementType::Float32:
        default: return "f32";
    }
}

// Matches exactly, so "F32" is no type. On false the caller's variable is left untouched and must
// not be read.
bool ParseType(const std::string& text, ElementType& type)
{
    for (ElementType candidate : {ElementType::Float32, ElementType::Int32, ElementType::UInt8})
    {
        if (text == TypeText(candidate))
        {
            type = candidate;
            return true;
        }
    }
    return false;
}

/// The container a tensor of the model's type is given in; none for the two-byte types.
std::optional<ElementType> ContainerFor(norvi::DataType type)
{
    switch (type)
    {
        case norvi::DataType::Float32: return ElementType::Float32;
        case norvi::DataType::Signed32: return ElementType::Int32;
        // Signed and boolean one-byte tensors share the unsigned container because just their
        // bytes are carried. A QAsymmS8 value of -1 is the byte 0xFF and therefore shows as 255 in
        // PrintOutput.
        case norvi::DataType::QAsymmU8:
        case norvi::DataType::QAsymmS8:
        case norvi::DataType::QSymmS8:
        case norvi::DataType::Boolean: return ElementType::UInt8;
        default: return std::nullopt;
    }
}

// Appends to shape rather than replacing it, and may leave sizes behind when it fails, so the
// caller should pass an empty vector and drop it on false. "1x224x224x3" gives the four sizes 1,
// 224, 224 and 3.
bool ParseShape(const std::string& text, std::vector<uint32_t>& shape)
{
    for (const std::string& size : Split(text, 'x'))
    {
        char* end = nullptr;
        const unsigned long value = std::strtoul(size.c_str(), &end, 10);
        // The end pointer must reach the terminator, which refuses "22a" instead of reading it as
        // 22. The upper bound keeps the cast to 32 bits below from cutting a larger number down to
        // a wrong size.
        if (size.empty() || *end != '\0' || value == 0 || value > 0xFFFFFFFFul)
        {
            return false;
        }
        shape.push_back(static_cast<uint32_t>(value));
    }
    // The limit of five also bounds the index with which RunModel fills the facade's fixed shape
    // later.
    return !shape.empty() && shape.size() <= 5;
}

// NAME[:SHAPE][:TYPE]; a field that parses as a type is the type.
TensorArg ParseTensorArg(const std::string& text, bool allowShape)
{
    std::vector<std::string> fields = Split(text, ':');
    // Both tests are needed: an empty text splits into no fields at all, while ":f32" splits into
    // an empty name and a type.
    if (fields.empty() || fields[0].empty())
    {
        Usage("missing tensor name in '" + text + "'");
    }
    TensorArg arg;
    arg.m_Name = fields[0];
    // Shape and type may come in either order, each at most once. Since the text is cut at every
    // colon, a name cannot contain one.
    for (size_t i = 1; i < fields.size(); ++i)
    {
        ElementType type;
        // Once a type is set this test fails, so a second one such as "f32" in "in:u8:f32" falls
        // through to ParseShape, which cannot read it, and the command line is refused.
        if (!arg.m_Type && ParseType(fields[i], type))
        {
            arg.m_Type = type;
            continue;
        }
        // The order of the tests matters: ParseShape appends, so it is reached only while the
        // shape is still empty, and not at all for outputs, which take no shape.
        if (!allowShape || !arg.m_Shape.empty() || !ParseShape(fields[i], arg.m_Shape))
        {
            Usage("cannot read '" + fields[i] + "' in '" + text + "'");
        }
    }
    return arg;
}

// Returns only for a count between least and 1000000; otherwise Usage ends the program. The cap
// also keeps the sum of warm-up and timed runs in RunModel at 2000000 at most, far from
// overflowing an unsigned int.
unsigned int ParseCount(const std::string& option, const std::string& text, unsigned long least)
{
    char* end = nullptr;
    const unsigned long count = std::strtoul(text.c_str(), &end, 10);
    // strtoul accepts a minus sign and wraps the value round, so with a 64-bit unsigned long
    // "-18446744073709551615" would pass as 1 without the test of the first character. An empty
    // text converts to 0 and would pass where least is 0. A number too large for the type comes
    // back as its maximum and fails the cap.
    if (text.empty() || text[0] == '-' || *end != '\0' || count < least || count > 1000000)
    {
        Usage(option + " takes a count from " + std::to_string(least) + " to 1000000");
    }
    return static_cast<unsigned int>(count);
}

// Both tables are built on the first call and then live until the program ends, so the references
// and iterators ParseOptions takes stay valid. Parsing and help text come from the same entries,
// so an option added here appears in both.
const std::vector<OptionSpec>& OptionTable()
{
    // Static, so the --frontend setter can use it without capturing it. The keys are the exact
    // spellings accepted.
    static const std::map<std::string, velkar::FrontendId> frontends = {
        {"tensorflow", velkar::FrontendId::TensorFlow}, {"tflite", velkar::FrontendId::TFlite},
        {"caffe", velkar::FrontendId::Caffe},           {"onnx", velkar::FrontendId::ONNX},
        {"orvantis", velkar::FrontendId::OrvantisIR}};
    static const std::vector<OptionSpec> table = {
        {"--model", "PATH", "the model file", [](Options& o, const std::string& v) { o.m_Model = v; }},
        {"--frontend", "NAME", "tflite (default), onnx, tensorflow, caffe or orvantis (the own format)",
         [](Options& o, const std::string& v) {
             auto it = frontends.find(v);
             if (it == frontends.end())
             {
                 Usage("unknown front end '" + v + "'");
             }
             o.m_Frontend = it->second;
         }},
        {"--text", nullptr, "the model is a text file (ONNX, TensorFlow, Caffe)",
         [](Options& o, const std::string&) { o.m_Text = true; }},
        {"--list", nullptr, "print every input and output of the model with its shape and type, and stop",
         [](Options& o, const std::string&) { o.m_List = true; }},
        {"--input", "NAME[:SHAPE][:TYPE]", "an input to feed (repeatable; default: all of the model's)",
         [](Options& o, const std::string& v) { o.m_Inputs.push_back(ParseTensorArg(v, true)); }},
        {"--output", "NAME[:TYPE]", "an output to read (repeatable; default: all; others are not kept)",
         [](Options& o, const std::string& v) { o.m_Outputs.push_back(ParseTensorArg(v, false)); }},
        {"--backends", "LIST", "backends in order of preference (default CpuAcc; CpuRef is the other)",
         [](Options& o, const std::string& v) { o.m_Backends = Split(v, ','); }},
        {"--runs", "N", "timed inferences (default 1); min, median and mean are printed",
         [](Options& o, const std::string& v) { o.m_Runs = ParseCount("--runs", v, 1); }},
        {"--warmup", "N", "untimed inferences before the timed ones (default 0)",
         [](Options& o, const std::string& v) { o.m_Warmup = ParseCount("--warmup", v, 0); }},
        {"--threads", "N", "CpuAcc's thread count (0: one per CPU this process may run on)",
         [](Options&, const std::string& v) {
             // Handed on as the runtime reads it from the environment; a value that is no count is refused here,
             // in the option's own words, rather than by the runtime in the variable's.
             if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 4 ||
                 std::stoul(v) > 1024)
             {
                 Usage("--threads takes a count from 0 to 1024 (0: one per CPU this process may run on)");
             }
             // The last argument makes this replace a value already in the environment. It takes
             // effect during parsing, ahead of the creation of the facade or the demo's runtime.
             if (setenv("ORVANTIS_NUM_THREADS", v.c_str(), 1) != 0)
             {
                 Usage("--threads: the thread count could not be set");
             }
         }},
        {"--input-file", "PATH", "raw input values instead of the fixed pattern",
         [](Options& o, const std::string& v) { o.m_InputFile = v; }},
        {"--output-file", "PATH", "write the raw output values there",
         [](Options& o, const std::string& v) { o.m_OutputFile = v; }},
        {"--save", "PATH", "save the loaded network in the own format",
         [](Options& o, const std::string& v) { o.m_SavePath = v; }},
        {"--profile", "[PATH]",
         "profile each run; the report of the last one goes to PATH (default profilingmessage.txt here)",
         [](Options& o, const std::string& v) {
             o.m_Profile = true;
             if (!v.empty())
             {
                 o.m_ProfilePath = v;
             }
         }},
        {"--demo", nullptr, "run a small network built in code instead of a model",
         [](Options& o, const std::string&) { o.m_Demo = true; }},
        {"--version", nullptr, "print the version and stop",
         [](Options&, const std::string&) {
             // Acts at once during parsing, so options further right are not looked at and no
             // model is required. --help works the same way.
             std::cout << "orvantis-run " << ORVANTIS_VERSION << "\n";
             std::exit(0);
         }},
        {"--help", nullptr, "print this help and stop",
         [](Options&, const std::string&) {
             PrintUsage(std::cout);
             std::exit(0);
         }},
    };
    return table;
}

// Walks the arguments from left to right and lets each table entry change the options. It returns
// only for an acceptable command line, as Usage and the setters of --help and --version end the
// program themselves.
Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Declared inside the loop so that it starts empty for each option; a value left over from
        // the previous one would reach a flag's setter.
        std::string value;
        if (arg == "-h")
        {
            arg = "--help";
        }
        const std::vector<OptionSpec>& table = OptionTable();
        auto spec = std::find_if(table.begin(), table.end(), [&](const OptionSpec& o) { return arg == o.m_Name; });
        if (spec == table.end())
        {
            Usage("unknown argument '" + arg + "'");
        }
        const bool optionalValue = spec->m_Value != nullptr && spec->m_Value[0] == '[';
        if (spec->m_Value != nullptr)
        {
            // An optional value is the next argument unless that is an option itself.
            const bool next = i + 1 < argc && !(optionalValue && argv[i + 1][0] == '-');
            // For a required value the next argument is taken even if it starts with a dash:
            // "--runs -1" hands "-1" to ParseCount, which refuses it. "--profile --runs 3", by
            // contrast, leaves the profile path alone and goes on with --runs.
            if (!next && !optionalValue)
            {
                Usage(arg + " needs a value");
            }
            if (next)
            {
                // Advances i past the value so that the loop does not read it as an option of its
                // own.
                value = argv[++i];
            }
        }
        spec->m_Set(options, value);
    }
    // Checked only after the whole line is read, since --model and --demo may stand anywhere. If
    // both are given, main picks the demo.
    if (!options.m_Demo && options.m_Model.empty())
    {
        Usage("--model or --demo is required");
    }
    return options;
}

// count is in elements, not bytes, and the elements start at zero. The chosen alternative decides
// how many bytes the tensor takes in the raw files: ten f32 values take 40, ten u8 values take 10.
TensorData MakeContainer(ElementType type, size_t count)
{
    switch (type)
    {
        case ElementType::Int32: return std::vector<int>(count);
        case ElementType::UInt8: return std::vector<uint8_t>(count);
        case ElementType::Float32:
        default: return std::vector<float>(count);
    }
}

// The same values on every run and every machine: small, signed, not periodic over a channel count.
void FillPattern(TensorData& data, size_t salt)
{
    std::visit(
        [salt](auto& container) {
            using T = typename std::decay_t<decltype(container)>::value_type;
            for (size_t i = 0; i < container.size(); ++i)
            {
                // 7919 leaves 62 when divided by 97, so with salt 0 the steps run 0, 62, 27, 89,
                // and with salt 1 they begin at 62. As 97 is prime, the sequence passes through
                // all values from 0 to 96 before it repeats.
                const int step = static_cast<int>(((i + salt) * 7919u) % 97u);
                if constexpr (std::is_same_v<T, float>)
                {
                    // Gives -0.5 for step 0, about 0.139 for step 62 and at most about 0.49 for
                    // step 96.
                    container[i] = static_cast<float>(step) / 97.0f - 0.5f;
                }
                else if constexpr (std::is_same_v<T, int>)
                {
                    // Centres the range on zero, from -48 to 48; steps 0, 62 and 27 become -48, 14
                    // and -21.
                    container[i] = step - 48;
                }
                else
                {
                    // Doubling spreads the values over 0 to 192, which still fits an unsigned
                    // byte.
                    container[i] = static_cast<T>(step * 2);
                }
            }
        },
        data);
}

size_t ByteSize(const TensorData& data)
{
    // sizeof does not evaluate its operand, so naming c[0] is fine even for an empty container.
    return std::visit([](const auto& c) { return c.size() * sizeof(c[0]); }, data);
}

// The pointer stays valid only while the container is neither resized nor destroyed. ByteSize
// gives the number of bytes behind it.
void* Bytes(TensorData& data)
{
    return std::visit([](auto& c) { return static_cast<void*>(c.data()); }, data);
}

// Both targets are little-endian, so the file's bytes are the containers' bytes.
bool ReadInputFile(const std::string& path, std::vector<TensorData>& inputs)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        std::cerr << "orvantis-run: cannot open input file " << path << "\n";
        return false;
    }
    size_t expected = 0;
    for (const TensorData& data : inputs)
    {
        expected += ByteSize(data);
    }
    file.seekg(0, std::ios::end);
    const std::streamoff length = file.tellg();
    file.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, hence the test for a negative length before the cast to unsigned.
    // The length must match exactly, so a file made for other shapes or types is refused before
    // any container is changed.
    if (length < 0 || static_cast<uint64_t>(length) != expected)
    {
        std::cerr << "orvantis-run: input file " << path << " holds " << length << " bytes, the inputs take "
                  << expected << "\n";
        return false;
    }
    for (TensorData& data : inputs)
    {
        file.read(static_cast<char*>(Bytes(data)), static_cast<std::streamsize>(ByteSize(data)));
    }
    // Also catches a read that fell short after the length had matched.
    return static_cast<bool>(file);
}

bool WriteOutputFile(const std::string& path, std::vector<TensorData>& outputs)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (TensorData& data : outputs)
    {
        file.write(static_cast<const char*>(Bytes(data)), static_cast<std::streamsize>(ByteSize(data)));
    }
    // Closing comes before the check because buffered data may reach the disk only here, and a
    // full disk would otherwise go unnoticed. A failed open is caught by the same check, as the
    // stream stays in its failed state through the writes.
    file.close();
    if (!file)
    {
        std::cerr << "orvantis-run: cannot write output file " << path << "\n";
        return false;
    }
    return true;
}

// Prints the first eight values and the plain sum of them all, added up in double. The sum makes
// two runs quick to compare, but it does not depend on the order of the values.
void PrintOutput(const std::string& name, const TensorData& data)
{
    std::visit(
        [&name](const auto& container) {
            double checksum = 0.0;
            for (const auto& value : container)
            {
                checksum += static_cast<double>(value);
            }
            std::cout << "output " << name << " (" << container.size() << " values):";
            for (size_t i = 0; i < container.size() && i < 8; ++i)
            {
                // The unary plus promotes a uint8_t to int; without it the stream would print a
                // character instead of a number.
                std::cout << " " << +container[i];
            }
            if (container.size() > 8)
            {
                std::cout << " ...";
            }
            std::cout << "  checksum " << checksum << "\n";
        },
        data);
}

// What the model declares about one input or output. A tensor whose front end set no information
// keeps a default TensorInfo.
struct ModelBinding
{
    std::string m_Name;
    norvi::LayerBindingId m_Id = 0;
    norvi::TensorInfo m_Info;
};

struct ModelBindings
{
    std::vector<ModelBinding> m_Inputs;
    std::vector<ModelBinding> m_Outputs;
};

/// The input and output layers of a network as its front end built it.
class BindingCollector : public norvi::IStrategy
{
public:
    // Called for the layers of the network in turn when InspectModel passes the collector to it;
    // layers other than inputs and outputs are ignored.
    void ExecuteStrategy(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&,
                         const std::vector<norvi::ConstTensor>&, const char* name,
                         const norvi::LayerBindingId id) override
    {
        if (layer->GetType() == norvi::LayerType::Input && layer->GetNumOutputSlots() == 1)
        {
            const norvi::IOutputSlot& slot = layer->GetOutputSlot(0);
            m_Bindings.m_Inputs.push_back({name, id, slot.IsTensorInfoSet() ? slot.GetTensorInfo() : norvi::TensorInfo()});
        }
        else if (layer->GetType() == norvi::LayerType::Output && layer->GetNumInputSlots() == 1)
        {
            // An output layer's shape and type are read from the slot that feeds it. If nothing is
            // connected, or the slot has no information, a default TensorInfo is stored instead.
            const norvi::IOutputSlot* source = layer->GetInputSlot(0).GetConnection();
            m_Bindings.m_Outputs.push_back(
                {name, id, source && source->IsTensorInfoSet() ? source->GetTensorInfo() : norvi::TensorInfo()});
        }
    }

    // Sorts by binding id, since layers are visited in the network's order rather than by id. This
    // order becomes the order of the tensors, and so of the raw files, when none are named. Equal
    // ids keep their visiting order. Call it once, as the result is moved out and the collector is
    // left without it.
    ModelBindings Take()
    {
        auto byId = [](const ModelBinding& a, const ModelBinding& b) { return a.m_Id < b.m_Id; };
        std::stable_sort(m_Bindings.m_Inputs.begin(), m_Bindings.m_Inputs.end(), byId);
        std::stable_sort(m_Bindings.m_Outputs.begin(), m_Bindings.m_Outputs.end(), byId);
        return std::move(m_Bindings);
    }

private:
    ModelBindings m_Bindings;
};

// The network as the facade's loader builds it, through the same front end; exceptions of the family pass.
norvi::INetworkPtr ParseModel(const Options& options)
{
    const char* path = options.m_Model.c_str();
    // The shapes and output names collected here reach just the TensorFlow and Caffe parsers; the
    // other branches build the network from the file alone.
    std::map<std::string, norvi::TensorShape> shapes;
    std::vector<std::string> outputs;
    for (const TensorArg& input : options.m_Inputs)
    {
        if (!input.m_Shape.empty())
        {
            shapes[input.m_Name] = norvi::TensorShape(std::vector<unsigned int>(input.m_Shape.begin(), input.m_Shape.end()));
        }
    }
    for (const TensorArg& output : options.m_Outputs)
    {
        outputs.push_back(output.m_Name);
    }
    const bool needsOutputs =
        options.m_Frontend == velkar::FrontendId::TensorFlow || options.m_Frontend == velkar::FrontendId::Caffe;
    if (needsOutputs && outputs.empty())
    {
        // A GraphDef or a Caffe net declares no outputs: the network is built for the nodes the caller names.
        throw InvalidArgumentException("TensorFlow and Caffe models declare no outputs: name the nodes to "
                                              "compute with --output NAME");
    }
    switch (options.m_Frontend)
    {
        case velkar::FrontendId::ONNX:
        {
            auto parser = norviOnnxParser::IOnnxParser::Create();
            return options.m_Text ? parser->CreateNetworkFromTextFile(path) : parser->CreateNetworkFromBinaryFile(path);
        }
        case velkar::FrontendId::OrvantisIR:
        {
            // Only a regular file: opening a FIFO without a writer would block, and a device may never end.
            std::error_code error;
            std::ifstream file;
            if (std::filesystem::is_regular_file(options.m_Model, error))
            {
                file.open(options.m_Model, std::ios::binary);
            }
            if (!file.is_open())
            {
                throw FileNotFoundException("cannot open " + options.m_Model);
            }
            // This branch and the TensorFlow Lite one do not look at m_Text: they read binary
            // files only.
            return norviDeserializer::IDeserializer::Create()->CreateNetworkFromBinary(file);
        }
        case velkar::FrontendId::TensorFlow:
        {
            auto parser = norviTfParser::ITfParser::Create();
            return options.m_Text ? parser->CreateNetworkFromTextFile(path, shapes, outputs)
                                  : parser->CreateNetworkFromBinaryFile(path, shapes, outputs);
        }
        case velkar::FrontendId::Caffe:
        {
            auto parser = norviCaffeParser::ICaffeParser::Create();
            return options.m_Text ? parser->CreateNetworkFromTextFile(path, shapes, outputs)
                                  : parser->CreateNetworkFromBinaryFile(path, shapes, outputs);
        }
        case velkar::FrontendId::TFlite:
        default: return norviTfLiteParser::ITfLiteParser::Create()->CreateNetworkFromBinaryFile(path);
    }
}

// Parses the model just to learn its bindings; the network is released on return, while the copied
// names, ids and tensor information live on. RunModel has the facade load the file again
// afterwards. Failures leave as exceptions.
ModelBindings InspectModel(const Options& options)
{
    norvi::INetworkPtr network = ParseModel(options);
    BindingCollector collector;
    network->ExecuteStrategy(collector);
    return collector.Take();
}

// Gives "[1,224,224,3]" for four dimensions and "[]" for none.
std::string ShapeText(const norvi::TensorShape& shape)
{
    std::string text = "[";
    for (unsigned int d = 0; d < shape.GetNumDimensions(); ++d)
    {
        text += (d == 0 ? "" : ",") + std::to_string(shape[d]);
    }
    return text + "]";
}

void PrintBinding(const char* role, const ModelBinding& binding)
{
    const std::optional<ElementType> container = ContainerFor(binding.m_Info.GetDataType());
    std::cout << role << " '" << binding.m_Name << "': " << norvi::GetDataTypeName(binding.m_Info.GetDataType()) << " "
              << ShapeText(binding.m_Info.GetShape()) << "  "
              << (container ? std::string("(given as ") + TypeText(*container) + ")"
                            : std::string("(no container of this type: cannot be given or read)"))
              << "\n";
}

// The tensors to feed or read: the ones named, with the model's type where none is given, else all of the
// model's. False (after saying why) when the model's declaration and the command line disagree.
bool ResolveTensors(const char* role, std::vector<TensorArg>& tensors, const std::optional<ModelBindings>& model,
                    bool inputs, const std::string& modelError)
{
    // Without the model's declaration the command line has to stand on its own: names are
    // required, and a missing type becomes f32. With names given, the facade still gets its chance
    // to load the model.
    if (!model)
    {
        if (tensors.empty())
        {
            std::cerr << "orvantis-run: cannot read the model's " << role << "s (name them with --" << role
                      << "): " << modelError << "\n";
            return false;
        }
        for (TensorArg& tensor : tensors)
        {
            tensor.m_Type = tensor.m_Type.value_or(ElementType::Float32);
        }
        return true;
    }
    const std::vector<ModelBinding>& declared = inputs ? model->m_Inputs : model->m_Outputs;
    // Fills the list in the declared order, leaving the types unset; the loop below completes
    // these entries in the same way as named ones.
    if (tensors.empty())
    {
        for (const ModelBinding& binding : declared)
        {
            TensorArg tensor;
            tensor.m_Name = binding.m_Name;
            tensors.push_back(tensor);
        }
    }
    for (TensorArg& tensor : tensors)
    {
        auto it = std::find_if(declared.begin(), declared.end(),
                               [&](const ModelBinding& binding) { return binding.m_Name == tensor.m_Name; });
        if (it == declared.end())
        {
            // The facade says which names the model has.
            tensor.m_Type = tensor.m_Type.value_or(ElementType::Float32);
            continue;
        }
        const norvi::DataType modelType = it->m_Info.GetDataType();
        const std::optional<ElementType> container = ContainerFor(modelType);
        if (!container)
        {
            std::cerr << "orvantis-run: " << role << " '" << tensor.m_Name << "' is "
                      << norvi::GetDataTypeName(modelType) << " in the model, which no container (f32, i32, u8) holds\n";
            return false;
        }
        // A differing type is refused rather than converted. An i32 container for a u8 model
        // input, for example, would have four times the bytes per value.
        if (tensor.m_Type && *tensor.m_Type != *container)
        {
            std::cerr << "orvantis-run: " << role << " '" << tensor.m_Name << "' is " << norvi::GetDataTypeName(modelType)
                      << " in the model: give it as " << TypeText(*container) << " (or leave the type off), not as "
                      << TypeText(*tensor.m_Type) << "\n";
            return false;
        }
        tensor.m_Type = container;
    }
    return true;
}

// Needs at least one time, which --runs guarantees with its lower limit of 1. The vector is a
// copy, so sorting it leaves the caller's order of runs alone.
void PrintTimes(std::vector<double> times, unsigned int warmup)
{
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    // An even count has no middle element, so the two around the middle are averaged: 1, 2, 3, 4
    // give (2 + 3) / 2 = 2.5. With three times, index 1 is the median.
    const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2.0;
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(n);
    std::cout << "inference: min " << times.front() << " ms, median " << median << " ms, mean " << mean << " ms over "
              << n << (n == 1 ? " run" : " runs") << " after " << warmup << " warm-up\n";
}

// The facade writes its report into the working directory; it is moved where it was asked for.
bool PlaceProfile(const std::string& target)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_regular_file(FacadeProfileFile, error))
    {
        std::cerr << "orvantis-run: the facade wrote no profiling report (" << FacadeProfileFile << ")\n";
        return false;
    }
    // If the target is the facade's own file, moving or copying it onto itself has to be avoided.
    // A target that does not exist yet counts as different, and any error this call leaves behind
    // is overwritten by rename.
    if (!fs::equivalent(FacadeProfileFile, target, error))
    {
        fs::rename(FacadeProfileFile, target, error);
        if (error)
        {
            // Another file system: copy, then remove the facade's.
            error.clear();
            fs::copy_file(FacadeProfileFile, target, fs::copy_options::overwrite_existing, error);
            if (!error)
            {
                // The report has already arrived at its target, so a leftover that cannot be
                // removed is not treated as a failure; the error is cleared for the check below.
                fs::remove(FacadeProfileFile, error);
                error.clear();
            }
        }
        if (error)
        {
            std::cerr << "orvantis-run: cannot write the profiling report to " << target << ": " << error.message() << "\n";
            return false;
        }
    }
    std::cout << "profile: written to " << fs::absolute(target, error).string() << "\n";
    return true;
}

// Takes a copy of the options because ResolveTensors completes the tensor lists in place. The
// steps depend on each other: buffer sizes are asked for after compilation, and inference needs
// both buffers. A failing step returns 1 at once.
int RunModel(Options options)
{
    std::optional<ModelBindings> model;
    std::string modelError;
    try
    {
        // A failure is kept as text rather than ending the run. It is fatal for --list; otherwise
        // ResolveTensors decides whether the names on the command line are enough to go on.
        model = InspectModel(options);
    }
    catch (const std::exception& e)
    {
        modelError = e.what();
    }
    if (options.m_List)
    {
        if (!model)
        {
            std::cerr << "orvantis-run: cannot read the model: " << modelError << "\n";
            return 1;
        }
        std::cout << options.m_Model << ": " << model->m_Inputs.size() << " inputs, " << model->m_Outputs.size()
                  << " outputs\n";
        for (const ModelBinding& binding : model->m_Inputs)
        {
            PrintBinding("input", binding);
        }
        for (const ModelBinding& binding : model->m_Outputs)
        {
            PrintBinding("output", binding);
        }
        return 0;
    }
    // After this both lists are complete: each entry has a name and a type. Inputs are checked
    // first, so a problem with them hides one with the outputs.
    if (!ResolveTensors("input", options.m_Inputs, model, true, modelError) ||
        !ResolveTensors("output", options.m_Outputs, model, false, modelError))
    {
        return 1;
    }

    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create(options.m_Backends, options.m_Profile);
    if (!facade)
    {
        std::cerr << "orvantis-run: none of the backends is registered (registered: "
                  << norvi::BackendRegistryInstance().GetBackendIdsAsString() << ")\n";
        return 1;
    }
    // The cast is unchecked: it relies on Create returning a velkar::Orvantis. The reference must
    // not outlive facade, which owns the object.
    auto& orvantis = static_cast<velkar::Orvantis&>(*facade);
    std::cout << orvantis.GetVersion() << "\n";

    velkar::ModelParams params;
    params.m_ModelFormat = options.m_Text ? velkar::ModelFormat::Text : velkar::ModelFormat::Binary;
    for (const TensorArg& input : options.m_Inputs)
    {
        params.m_InputNames.push_back(input.m_Name);
        if (!input.m_Shape.empty())
        {
            velkar::InputShape shape;
            for (size_t d = 0; d < input.m_Shape.size(); ++d)
            {
                shape.m_Dims[d] = input.m_Shape[d];
            }
            shape.m_NumDims = static_cast<uint32_t>(input.m_Shape.size());
            params.m_InputShapes.push_back(shape);
        }
    }
    // The list of shapes has no names and no gaps, so it matches the inputs by position only. If
    // just the second of two inputs had a shape, that shape would stand at index 0, beside the
    // first input's name.
    if (!params.m_InputShapes.empty() && params.m_InputShapes.size() != params.m_InputNames.size())
    {
        std::cerr << "orvantis-run: give a shape for every input or for none\n";
        return 1;
    }
    for (const TensorArg& output : options.m_Outputs)
    {
        params.m_OutputNames.push_back(output.m_Name);
    }

    int networkId = -1;
    const Clock::time_point loadStart = Clock::now();
    int status = 0;
    try
    {
        // The facade reports success as 1, not 0, and sets networkId for the calls that follow. It
        // may also throw, so both ways of failing are handled.
        status = orvantis.LoadNetwork(options.m_Model.c_str(), networkId, options.m_Frontend, params,
                                      velkar::DataType::Float32, velkar::QuantizeDataType::None);
    }
    catch (const std::exception& e)
    {
        std::cerr << "orvantis-run: loading failed: " << e.what() << "\n";
        return 1;
    }
    if (status != 1)
    {
        std::cerr << "orvantis-run: LoadNetwork returned " << status << "\n";
        return 1;
    }
    // Covers the facade's load alone; the parse done earlier by InspectModel lies before the start
    // of the clock.
    std::cout << "load: " << MillisecondsSince(loadStart) << " ms\n";

    if (!options.m_SavePath.empty())
    {
        // Done ahead of compilation, so a network that the chosen backends cannot compile can
        // still be saved.
        status = orvantis.SerializerNetwork(options.m_SavePath.c_str(), networkId);
        if (status != 1)
        {
            std::cerr << "orvantis-run: SerializerNetwork returned " << status << "\n";
            return 1;
        }
        std::cout << "saved: " << options.m_SavePath << "\n";
    }

    const Clock::time_point compileStart = Clock::now();
    try
    {
        status = orvantis.NetworkCompile(networkId, velkar::RuntimeOptions(), options.m_Backends);
    }
    catch (const std::exception& e)
    {
        std::cerr << "orvantis-run: compilation failed: " << e.what() << "\n";
        return 1;
    }
    if (status != 1)
    {
        std::cerr << "orvantis-run: NetworkCompile returned " << status << "\n";
        return 1;
    }
    std::cout << "compile: " << MillisecondsSince(compileStart) << " ms\n";

    std::vector<TensorData> inputs;
    for (size_t i = 0; i < options.m_Inputs.size(); ++i)
    {
        // The index is the position in m_Inputs, which is the order in which the names were handed
        // to LoadNetwork. The returned size is used as a number of elements.
        inputs.push_back(MakeContainer(*options.m_Inputs[i].m_Type,
                                       orvantis.GetInputSize(networkId, static_cast<unsigned int>(i))));
        FillPattern(inputs.back(), i);
    }
    // The file replaces the pattern in every input at once; mixing file data and pattern is not
    // possible.
    if (!options.m_InputFile.empty() && !ReadInputFile(options.m_InputFile, inputs))
    {
        return 1;
    }
    std::vector<TensorData> outputs;
    for (size_t i = 0; i < options.m_Outputs.size(); ++i)
    {
        outputs.push_back(MakeContainer(*options.m_Outputs[i].m_Type,
                                        orvantis.GetOutputSize(networkId, static_cast<unsigned int>(i))));
    }

    std::vector<double> times;
    // Warm-up and timed runs share one loop and the same buffers. With 2 warm-ups and 3 timed runs
    // it counts 1 to 5; runs 3, 4 and 5 are recorded and printed as 1, 2 and 3.
    for (unsigned int run = 1; run <= options.m_Warmup + options.m_Runs; ++run)
    {
        const Clock::time_point runStart = Clock::now();
        status = orvantis.Inference(networkId, inputs, outputs, velkar::Priority::Medium);
        if (status != 1)
        {
            std::cerr << "orvantis-run: Inference returned " << status << "\n";
            return 1;
        }
        if (run > options.m_Warmup)
        {
            // The time is taken before anything is printed, so console output does not count
            // towards the run.
            times.push_back(MillisecondsSince(runStart));
            std::cout << "inference " << run - options.m_Warmup << ": " << times.back() << " ms\n";
        }
    }
    PrintTimes(times, options.m_Warmup);
    // The containers hold the results of the last run, as each run is given the same ones.
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        PrintOutput(options.m_Outputs[i].m_Name, outputs[i]);
    }
    if (options.m_Profile && !PlaceProfile(options.m_ProfilePath))
    {
        return 1;
    }
    if (!options.m_OutputFile.empty() && !WriteOutputFile(options.m_OutputFile, outputs))
    {
        return 1;
    }
    return 0;
}

// A small network built in code: NHWC [1, 8, 8, 3] -> 3x3 convolution (4 channels, same padding, bias)
// -> ReLu -> 2x2 max pooling -> [1, 4, 4, 4].
norvi::INetworkPtr BuildDemoNetwork(std::vector<float>& weights, std::vector<float>& biases)
{
    const norvi::TensorInfo inputInfo({1, 8, 8, 3}, norvi::DataType::Float32);
    // With padding 1 on each side, a 3x3 kernel and stride 1, the height stays (8 + 2 - 3) / 1 + 1
    // = 8. The pooling then gives (8 - 2) / 2 + 1 = 4. These sizes are written out by hand, so a
    // change to a descriptor below needs a matching change here.
    const norvi::TensorInfo convInfo({1, 8, 8, 4}, norvi::DataType::Float32);
    const norvi::TensorInfo poolInfo({1, 4, 4, 4}, norvi::DataType::Float32);
    // Four filters of 3x3 over three input channels, 4 * 3 * 3 * 3 = 108 values, plus one bias per
    // filter.
    norvi::TensorInfo weightsInfo({4, 3, 3, 3}, norvi::DataType::Float32);
    norvi::TensorInfo biasesInfo({4}, norvi::DataType::Float32);
    weightsInfo.SetConstant(true);
    biasesInfo.SetConstant(true);

    weights.resize(weightsInfo.GetNumElements());
    for (size_t i = 0; i < weights.size(); ++i)
    {
        // Gives a repeatable spread from -0.5 to 0.5: i = 0, 1, 2 yield -0.5, -0.1 and 0.3. The
        // cast to int has to come before subtracting 5, since in unsigned arithmetic 0 - 5 would
        // wrap to a huge number.
        weights[i] = static_cast<float>(static_cast<int>((i * 37u) % 11u) - 5) / 10.0f;
    }
    biases = {0.1f, -0.2f, 0.05f, 0.0f};

    norvi::Convolution2dDescriptor convolution;
    convolution.m_PadLeft = 1;
    convolution.m_PadRight = 1;
    convolution.m_PadTop = 1;
    convolution.m_PadBottom = 1;
    convolution.m_StrideX = 1;
    convolution.m_StrideY = 1;
    convolution.m_BiasEnabled = true;
    convolution.m_DataLayout = norvi::DataLayout::NHWC;

    norvi::ActivationDescriptor relu;
    relu.m_ActivationFunction = norvi::ActivationFunction::ReLu;

    norvi::Pooling2dDescriptor pooling;
    pooling.m_PoolType = norvi::PoolingAlgorithm::Max;
    pooling.m_PoolWidth = 2;
    pooling.m_PoolHeight = 2;
    pooling.m_StrideX = 2;
    pooling.m_StrideY = 2;
    pooling.m_DataLayout = norvi::DataLayout::NHWC;

    norvi::INetworkPtr network = norvi::INetwork::Create();
    // Id 0 is the binding id under which RunDemo supplies the input; the output layer uses 0 as
    // well, and the two are looked up separately.
    norvi::IConnectableLayer* input = network->AddInputLayer(0, "input");
    norvi::IConnectableLayer* conv = network->AddConvolution2dLayer(
        convolution, norvi::ConstTensor(weightsInfo, weights),
        norvi::Optional<norvi::ConstTensor>(norvi::ConstTensor(biasesInfo, biases)), "conv");
    norvi::IConnectableLayer* activation = network->AddActivationLayer(relu, "relu");
    norvi::IConnectableLayer* pool = network->AddPooling2dLayer(pooling, "pool");
    norvi::IConnectableLayer* output = network->AddOutputLayer(0, "output");

    input->GetOutputSlot(0).Connect(conv->GetInputSlot(0));
    conv->GetOutputSlot(0).Connect(activation->GetInputSlot(0));
    activation->GetOutputSlot(0).Connect(pool->GetInputSlot(0));
    pool->GetOutputSlot(0).Connect(output->GetInputSlot(0));
    // Each output slot is given its shape explicitly. ReLu changes values but not the shape, so it
    // shares convInfo; the output layer produces nothing and needs none.
    input->GetOutputSlot(0).SetTensorInfo(inputInfo);
    conv->GetOutputSlot(0).SetTensorInfo(convInfo);
    activation->GetOutputSlot(0).SetTensorInfo(convInfo);
    pool->GetOutputSlot(0).SetTensorInfo(poolInfo);
    return network;
}

// Goes to the runtime directly, without the facade or a model file: build, optimise, load, run. It
// takes the backends and the number of runs from the options, and returns the exit status.
int RunDemo(const Options& options)
{
    norvi::ConfigureLogging(true, false, norvi::LogSeverity::Error);
    std::cout << "Orvantis Version:" << ORVANTIS_VERSION << "\n";
    std::cout << "demo: NHWC [1,8,8,3] -> conv 3x3 (4 channels) -> relu -> max pool 2x2 -> [1,4,4,4]\n";

    std::vector<norvi::BackendId> backends;
    for (const std::string& name : options.m_Backends)
    {
        backends.emplace_back(name);
    }

    const Clock::time_point buildStart = Clock::now();
    // Declared at this level so that the constant data exists for the rest of the function,
    // through optimisation, loading and the runs.
    std::vector<float> weights;
    std::vector<float> biases;
    norvi::INetworkPtr network = BuildDemoNetwork(weights, biases);
    std::cout << "build: " << MillisecondsSince(buildStart) << " ms\n";

    const Clock::time_point compileStart = Clock::now();
    // The time printed as "compile" includes creating the runtime, optimising the network and
    // loading it.
    norvi::IRuntimePtr runtime = norvi::IRuntime::Create(norvi::IRuntime::CreationOptions());
    std::vector<std::string> messages;
    norvi::IOptimizedNetworkPtr optimized =
        norvi::Optimize(*network, backends, runtime->GetDeviceSpec(), norvi::OptimizerOptions(), messages);
    // A null result means that the network could not be optimised for the requested backends; the
    // reasons gathered in messages are printed below the error line.
    if (!optimized)
    {
        std::cerr << "orvantis-run: the demo network does not compile for " << Join(options.m_Backends) << "\n";
        for (const std::string& message : messages)
        {
            std::cerr << "  " << message << "\n";
        }
        return 1;
    }
    norvi::NetworkId networkId = 0;
    // Ownership of the optimised network passes to the runtime here, so optimized must not be used
    // afterwards.
    if (runtime->LoadNetwork(networkId, std::move(optimized)) != norvi::Status::Success)
    {
        std::cerr << "orvantis-run: the runtime refused the demo network\n";
        return 1;
    }
    std::cout << "compile: " << MillisecondsSince(compileStart) << " ms\n";

    TensorData input = std::vector<float>(1 * 8 * 8 * 3);
    FillPattern(input, 0);
    TensorData output = std::vector<float>(1 * 4 * 4 * 4);
    norvi::TensorInfo inputInfo = runtime->GetInputTensorInfo(networkId, 0);
    inputInfo.SetConstant(true);
    // The tensors are built over the vectors' raw memory, 192 floats in and 64 out. Neither vector
    // may be resized or reassigned before the last run has finished.
    const norvi::InputTensors inputTensors = {
        {0, norvi::ConstTensor(inputInfo, std::get<std::vector<float>>(input).data())}};
    const norvi::OutputTensors outputTensors = {
        {0, norvi::Tensor(runtime->GetOutputTensorInfo(networkId, 0), std::get<std::vector<float>>(output).data())}};

    // The same tensors serve every run, so output is overwritten each time and the values printed
    // at the end are those of the last run.
    for (unsigned int run = 1; run <= options.m_Runs; ++run)
    {
        const Clock::time_point runStart = Clock::now();
        if (runtime->EnqueueWorkload(networkId, inputTensors, outputTensors) != norvi::Status::Success)
        {
            std::cerr << "orvantis-run: the demo run failed\n";
            return 1;
        }
        std::cout << "inference " << run << ": " << MillisecondsSince(runStart) << " ms\n";
    }
    PrintOutput("output", output);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Parsing stands outside the try block and reports its own errors by ending the program with
    // status 2; an exception caught below ends it with 1.
    const Options options = ParseOptions(argc, argv);
    try
    {
        return options.m_Demo ? RunDemo(options) : RunModel(options);
    }
    catch (const std::exception& e)
    {
        // The last stop for exceptions that RunModel and RunDemo do not handle themselves, such as
        // one thrown while saving the network or during inference.
        std::cerr << "orvantis-run: " << e.what() << "\n";
        return 1;
    }
}
