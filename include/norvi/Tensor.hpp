//
// Tensor shapes, tensor descriptions and non-owning tensor views.
//
#pragma once

#include "Exceptions.hpp"
#include "Optional.hpp"
#include "Types.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace norvi
{

/// Up to MaxTensorDimensions sizes, each with a flag saying whether it is known.
/// A Scalar shape has one dimension of size 1; a NotSpecified shape has no dimensions at all.
class TensorShape
{
public:
    /// The empty shape: zero dimensions, Specified.
    TensorShape();
    /// A Scalar or NotSpecified shape (Specified gives the empty shape).
    explicit TensorShape(Dimensionality dimensionality);
    TensorShape(std::initializer_list<unsigned int> dimensionSizeList);
    TensorShape(unsigned int numDimensions, const unsigned int* dimensionSizes);
    TensorShape(unsigned int numDimensions, const unsigned int* dimensionSizes, const bool* dimensionsSpecificity);
    /// numDimensions dimensions of size 0, specified or not as the flag says.
    TensorShape(unsigned int numDimensions, bool initDimensionsSpecificity = true);
    /// The sizes of a vector (more than five throws).
    explicit TensorShape(const std::vector<unsigned int>& dimensionSizes);

    TensorShape(const TensorShape& other) = default;
    TensorShape& operator=(const TensorShape& other) = default;

    /// Checked: an index at or beyond the number of dimensions throws InvalidArgumentException.
    unsigned int operator[](unsigned int i) const;
    unsigned int& operator[](unsigned int i);

    bool operator==(const TensorShape& other) const;
    bool operator!=(const TensorShape& other) const { return !(*this == other); }

    unsigned int GetNumDimensions() const { return m_NumDimensions; }
    /// Product of the sizes; 1 for a scalar, 0 for a NotSpecified shape. Throws InvalidArgumentException when
    /// the product does not fit 32 bits.
    unsigned int GetNumElements() const;
    /// Product of the sizes in 64 bits, never throwing.
    uint64_t GetNumElements64() const;

    Dimensionality GetDimensionality() const { return m_Dimensionality; }
    bool GetDimensionSpecificity(unsigned int i) const;
    void SetNumDimensions(unsigned int numDimensions, bool initDimensionsSpecificity = false);
    void SetDimensionSize(unsigned int i, unsigned int dimensionSize);
    bool AreAllDimensionsSpecified() const;
    bool IsAtLeastOneDimensionSpecified() const;

    std::vector<unsigned int> AsVector() const;

private:
    std::array<unsigned int, MaxTensorDimensions> m_Dimensions{};
    std::array<bool, MaxTensorDimensions> m_DimensionsSpecificity{};
    unsigned int m_NumDimensions = 0;
    Dimensionality m_Dimensionality = Dimensionality::Specified;
};

class TensorInfo
{
public:
    TensorInfo();
    TensorInfo(const TensorShape& shape, DataType dataType, float quantizationScale = 0.0f,
               int32_t quantizationOffset = 0, bool isConstant = false);
    TensorInfo(unsigned int numDimensions, const unsigned int* dimensionSizes, DataType dataType,
               float quantizationScale = 0.0f, int32_t quantizationOffset = 0, bool isConstant = false);
    TensorInfo(const TensorShape& shape, DataType dataType, const std::vector<float>& quantizationScales,
               unsigned int quantizationDim, bool isConstant = false);
    TensorInfo(unsigned int numDimensions, const unsigned int* dimensionSizes, DataType dataType,
               const std::vector<float>& quantizationScales, unsigned int quantizationDim, bool isConstant = false);

    TensorInfo(const TensorInfo& other) = default;
    TensorInfo& operator=(const TensorInfo& other) = default;

    bool operator==(const TensorInfo& other) const;
    bool operator!=(const TensorInfo& other) const { return !(*this == other); }

    const TensorShape& GetShape() const { return m_Shape; }
    TensorShape& GetShape() { return m_Shape; }
    void SetShape(const TensorShape& newShape) { m_Shape = newShape; }

    unsigned int GetNumDimensions() const { return m_Shape.GetNumDimensions(); }
    unsigned int GetNumElements() const { return m_Shape.GetNumElements(); }

    DataType GetDataType() const { return m_DataType; }
    void SetDataType(DataType type) { m_DataType = type; }

    bool HasMultipleQuantizationScales() const { return m_Quantization.m_Scales.size() > 1; }
    bool HasPerAxisQuantization() const;
    std::vector<float> GetQuantizationScales() const { return m_Quantization.m_Scales; }
    void SetQuantizationScales(const std::vector<float>& scales) { m_Quantization.m_Scales = scales; }
    /// The single scale (0 when none is set).
    float GetQuantizationScale() const;
    void SetQuantizationScale(float scale) { m_Quantization.m_Scales = {scale}; }
    int32_t GetQuantizationOffset() const;
    void SetQuantizationOffset(int32_t offset) { m_Quantization.m_Offset = offset; }
    Optional<unsigned int> GetQuantizationDim() const { return m_Quantization.m_QuantizationDim; }
    void SetQuantizationDim(const Optional<unsigned int>& quantizationDim)
    {
        m_Quantization.m_QuantizationDim = quantizationDim;
    }

    bool IsQuantized() const { return IsQuantizedType(m_DataType); }
    bool IsConstant() const { return m_IsConstant; }
    void SetConstant(bool isConstant = true) { m_IsConstant = isConstant; }

    /// Elements times element size; throws InvalidArgumentException when it does not fit 32 bits.
    unsigned int GetNumBytes() const;

    /// Same data type and quantization (shape ignored).
    bool IsTypeSpaceMatch(const TensorInfo& other) const;

private:
    TensorShape m_Shape;
    DataType m_DataType = DataType::Float32;
    bool m_IsConstant = false;

    struct Quantization
    {
        std::vector<float> m_Scales;
        Optional<int32_t> m_Offset;
        Optional<unsigned int> m_QuantizationDim;

        bool operator==(const Quantization& other) const
        {
            return m_Scales == other.m_Scales && m_Offset == other.m_Offset &&
                   m_QuantizationDim == other.m_QuantizationDim;
        }
    } m_Quantization;
};

using BindingPointInfo = std::pair<LayerBindingId, TensorInfo>;

/// A view of tensor data that it does not own.
template <typename MemoryType>
class BaseTensor
{
public:
    BaseTensor() : m_MemoryArea(nullptr) {}
    BaseTensor(const TensorInfo& info, MemoryType memoryArea) : m_Info(info), m_MemoryArea(memoryArea) {}
    BaseTensor(const BaseTensor& other) = default;
    BaseTensor& operator=(const BaseTensor& other) = default;
    virtual ~BaseTensor() = default;

    const TensorInfo& GetInfo() const { return m_Info; }
    TensorInfo& GetInfo() { return m_Info; }
    const TensorShape& GetShape() const { return m_Info.GetShape(); }
    TensorShape& GetShape() { return m_Info.GetShape(); }
    DataType GetDataType() const { return m_Info.GetDataType(); }
    unsigned int GetNumDimensions() const { return m_Info.GetNumDimensions(); }
    unsigned int GetNumBytes() const { return m_Info.GetNumBytes(); }
    unsigned int GetNumElements() const { return m_Info.GetNumElements(); }

    MemoryType GetMemoryArea() const { return m_MemoryArea; }

protected:
    TensorInfo m_Info;
    MemoryType m_MemoryArea;
};

/// A writable view (inference outputs). Checks nothing.
class Tensor : public BaseTensor<void*>
{
public:
    using BaseTensor<void*>::BaseTensor;
};

/// A read-only view over data of a description that must be marked constant.
class ConstTensor : public BaseTensor<const void*>
{
public:
    ConstTensor() = default;

    ConstTensor(const TensorInfo& info, const void* memoryArea) : BaseTensor<const void*>(info, memoryArea)
    {
        CheckConstant();
    }

    template <typename T>
    ConstTensor(const TensorInfo& info, const std::vector<T>& container)
        : BaseTensor<const void*>(info, container.data())
    {
        CheckConstant();
        if (static_cast<uint64_t>(container.size()) * sizeof(T) != GetInfo().GetNumBytes())
        {
            throw InvalidArgumentException("Container size is not correct");
        }
    }

    /// A constant view of a writable tensor; the description is marked constant.
    explicit ConstTensor(const Tensor& other) : BaseTensor<const void*>(other.GetInfo(), other.GetMemoryArea())
    {
        m_Info.SetConstant(true);
    }

private:
    void CheckConstant() const
    {
        if (!GetInfo().IsConstant())
        {
            throw InvalidArgumentException("Invalid attempt to construct ConstTensor from non-constant TensorInfo.");
        }
    }
};

using InputTensors = std::vector<std::pair<LayerBindingId, ConstTensor>>;
using OutputTensors = std::vector<std::pair<LayerBindingId, Tensor>>;

} // namespace norvi
