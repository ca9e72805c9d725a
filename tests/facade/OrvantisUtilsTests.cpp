//
// Tensor views over inference containers: counts, element counts and byte sizes must all agree.
//
#include <velkar/OrvantisUtils.hpp>

#include <norvi/Exceptions.hpp>

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

namespace
{

// Builds the id and info pair that MakeInputTensors and MakeOutputTensors take. The tests below
// leave isConstant at false, so a constant flag seen on an input view was set while the view was
// made.
norvi::BindingPointInfo Binding(norvi::LayerBindingId id, norvi::TensorShape shape, norvi::DataType type,
                                bool isConstant = false)
{
    norvi::TensorInfo info(shape, type);
    info.SetConstant(isConstant);
    return {id, info};
}

// Runs fn and returns the message of the Exception it throws; fails when it throws nothing or a type
// outside the family.
template <typename Fn>
std::string ExceptionMessage(Fn fn)
{
    try
    {
        fn();
    }
    catch (const Exception& e)
    {
        // The text is copied into the returned string here, because the exception object ends with
        // the handler.
        return e.what();
    }
    // ADD_FAILURE records the failure and carries on; FAIL would not compile here, since it
    // returns without a value. An exception of another type passes through and ends the calling
    // test as failed.
    ADD_FAILURE() << "no exception thrown";
    return "";
}

TEST(OrvantisUtilsTest, NoBindingsAndNoContainersGiveEmptyLists)
{
    // Zero bindings against zero containers is a match, so the count check lets it through; one
    // binding against zero containers is refused in the mismatch table below.
    std::vector<TensorData> data;
    EXPECT_TRUE(OrvantisUtils::MakeInputTensors<TensorData>({}, data).empty());
    EXPECT_TRUE(OrvantisUtils::MakeOutputTensors<TensorData>({}, data).empty());
}

TEST(OrvantisUtilsTest, ViewsPointIntoTheContainersAndKeepTheBindingIds)
{
    // The input binding is not marked constant: the view is built over a constant copy.
    const std::vector<norvi::BindingPointInfo> inputs = {Binding(7, {1, 3}, norvi::DataType::Float32),
                                                         Binding(768, {2, 2}, norvi::DataType::QAsymmU8)};
    // The variant's alternatives are bytes at index 0, floats at 1 and ints at 2, which the
    // std::get calls below rely on. Shape {1, 3} needs 3 floats and shape {2, 2} needs 4 bytes.
    std::vector<TensorData> inputData = {std::vector<float>{1.f, 2.f, 3.f}, std::vector<uint8_t>{1, 2, 3, 4}};

    const norvi::InputTensors inputTensors = OrvantisUtils::MakeInputTensors(inputs, inputData);
    // ASSERT stops the test on a wrong size, before the indexing below could run past the end.
    ASSERT_EQ(inputTensors.size(), 2u);
    EXPECT_EQ(inputTensors[0].first, 7);
    EXPECT_EQ(inputTensors[1].first, 768);
    // Equal addresses show that the view borrows the vector's memory instead of copying it. The
    // container must therefore outlive the view and must not be resized while the view is in use.
    EXPECT_EQ(inputTensors[0].second.GetMemoryArea(), std::get<1>(inputData[0]).data());
    EXPECT_EQ(inputTensors[1].second.GetMemoryArea(), std::get<0>(inputData[1]).data());
    EXPECT_TRUE(inputTensors[0].second.GetInfo().IsConstant());
    EXPECT_EQ(inputTensors[0].second.GetNumElements(), 3u);
    EXPECT_FALSE(inputs[0].second.IsConstant()) << "the stored binding must not change";

    const std::vector<norvi::BindingPointInfo> outputs = {Binding(3, {4}, norvi::DataType::Signed32)};
    std::vector<TensorData> outputData = {std::vector<int>(4, 0)};
    const norvi::OutputTensors outputTensors = OrvantisUtils::MakeOutputTensors(outputs, outputData);
    ASSERT_EQ(outputTensors.size(), 1u);
    EXPECT_EQ(outputTensors[0].first, 3);
    EXPECT_EQ(outputTensors[0].second.GetMemoryArea(), std::get<2>(outputData[0]).data());
    // Outputs keep the binding's info as it is, while for inputs the constant flag differs from
    // the stored binding.
    EXPECT_EQ(outputTensors[0].second.GetInfo(), outputs[0].second);
}

// One row serves both directions. The two messages are kept apart because the texts differ: a
// wrong element count is reported with numbers for inputs but without them for outputs.
struct MismatchCase
{
    const char* name;
    std::vector<norvi::BindingPointInfo> bindings;
    std::vector<TensorData> data;
    const char* inputMessage;
    const char* outputMessage;
};

// The rows also fix the order of the checks: container count, element count, byte size, element
// type. Four floats for three are wrong in count and in bytes (16 against 12), yet the element
// count is reported; three bytes for three floats are wrong in bytes and in type, yet the byte
// size is reported.
TEST(OrvantisUtilsTest, MismatchesAreRefusedWithTheirMessages)
{
    // 1 x 3 elements of 4 bytes each give the 12 expected bytes in the messages below.
    const auto f32x3 = Binding(0, {1, 3}, norvi::DataType::Float32);
    const MismatchCase cases[] = {
        {"two containers for one binding", {f32x3}, {std::vector<float>(3), std::vector<float>(3)},
         "The number of inputs does not match number of tensor data containers: 1 != 2",
         "Number of outputs does not match numberof tensor data containers: 1 != 2"},
        {"no container for one binding", {f32x3}, {},
         "The number of inputs does not match number of tensor data containers: 1 != 0",
         "Number of outputs does not match numberof tensor data containers: 1 != 0"},
        {"one element too many", {f32x3}, {std::vector<float>(4)},
         "The input tensor has incorrect size (expected 3 got 4)", "Output tensor has incorrect size"},
        {"one element too few", {f32x3}, {std::vector<float>(2)},
         "The input tensor has incorrect size (expected 3 got 2)", "Output tensor has incorrect size"},
        // Equal element counts, a quarter of the bytes: the run would read and write past the vector's end.
        {"bytes for floats", {f32x3}, {std::vector<uint8_t>(3)},
         "The input tensor has incorrect byte size (expected 12 got 3)",
         "Output tensor has incorrect byte size (expected 12 got 3)"},
        {"floats for bytes", {Binding(0, {5}, norvi::DataType::QAsymmS8)}, {std::vector<float>(5)},
         "The input tensor has incorrect byte size (expected 5 got 20)",
         "Output tensor has incorrect byte size (expected 5 got 20)"},
        {"ints for a 16-bit tensor", {Binding(0, {2}, norvi::DataType::QSymmS16)}, {std::vector<int>(2)},
         "The input tensor has incorrect byte size (expected 4 got 8)",
         "Output tensor has incorrect byte size (expected 4 got 8)"},
        // Equal element counts and byte sizes, another element type: the bits would be read as the binding's.
        {"ints for floats", {f32x3}, {std::vector<int>(3)},
         "The input tensor has incorrect element type (expected Float32 got a container of int)",
         "Output tensor has incorrect element type (expected Float32 got a container of int)"},
        {"floats for ints", {Binding(0, {2}, norvi::DataType::Signed32)}, {std::vector<float>(2)},
         "The input tensor has incorrect element type (expected Signed32 got a container of float)",
         "Output tensor has incorrect element type (expected Signed32 got a container of float)"},
        {"second of two containers of another type", {f32x3, Binding(1, {2}, norvi::DataType::Signed32)},
         {std::vector<float>(3), std::vector<float>(2)},
         "The input tensor has incorrect element type (expected Signed32 got a container of float)",
         "Output tensor has incorrect element type (expected Signed32 got a container of float)"},
        {"second of two containers wrong", {f32x3, Binding(1, {2}, norvi::DataType::Signed32)},
         {std::vector<float>(3), std::vector<int>(3)}, "The input tensor has incorrect size (expected 2 got 3)",
         "Output tensor has incorrect size"},
    };
    for (const MismatchCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The row is const, so the calls work on a copy that can be written to, as output views
        // need.
        std::vector<TensorData> data = c.data;
        // When nothing is thrown, the helper returns an empty string, so this comparison fails
        // too, and the remaining rows still run.
        EXPECT_EQ(ExceptionMessage([&] { OrvantisUtils::MakeInputTensors(c.bindings, data); }), c.inputMessage);
        EXPECT_EQ(ExceptionMessage([&] { OrvantisUtils::MakeOutputTensors(c.bindings, data); }), c.outputMessage);
    }
}

// A uint8_t container is accepted for signed and boolean tensors as well, so the element type
// check goes by more than the exact C++ type. Four elements of one byte match the shape {4} in
// count and in bytes.
TEST(OrvantisUtilsTest, BytesServeEveryOneByteType)
{
    for (norvi::DataType type : {norvi::DataType::QAsymmU8, norvi::DataType::QAsymmS8, norvi::DataType::QSymmS8,
                                 norvi::DataType::Boolean})
    {
        SCOPED_TRACE(norvi::GetDataTypeName(type));
        std::vector<TensorData> data = {std::vector<uint8_t>(4)};
        EXPECT_EQ(OrvantisUtils::MakeInputTensors({Binding(0, {4}, type)}, data).size(), 1u);
        EXPECT_EQ(OrvantisUtils::MakeOutputTensors({Binding(0, {4}, type)}, data).size(), 1u);
    }
}

TEST(OrvantisUtilsTest, MismatchIsThePlainBaseException)
{
    std::vector<TensorData> data = {std::vector<float>(2)};
    try
    {
        OrvantisUtils::MakeInputTensors({Binding(0, {3}, norvi::DataType::Float32)}, data);
        FAIL() << "no exception thrown";
    }
    catch (const Exception& e)
    {
        // The handler would also accept a derived class. typeid on a reference gives the dynamic
        // type, so this line fails if a subclass such as ParseException is thrown.
        EXPECT_EQ(typeid(e), typeid(Exception));
    }
}

} // namespace
