//
// Optional values and optional references. Reading an empty one throws BadOptionalAccessException.
//
#pragma once

#include "Exceptions.hpp"

#include <optional>
#include <utility>

namespace norvi
{

// Holds a value or a reference that may be absent. The general Optional wraps std::optional and
// owns its value, while the T& specialization keeps just a pointer, with null meaning empty. Both
// make value() throw when there is nothing to return, and EmptyOptional is a tag that converts to
// either one in its empty state.
struct EmptyOptional
{};

template <typename T>
class Optional
{
public:
    Optional() noexcept = default;
    Optional(EmptyOptional) noexcept {}
    Optional(const T& value) : m_Value(value) {}
    Optional(T&& value) : m_Value(std::move(value)) {}

    bool has_value() const noexcept { return m_Value.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    T& value()
    {
        Check();
        return *m_Value;
    }
    const T& value() const
    {
        Check();
        return *m_Value;
    }

    void reset() noexcept { m_Value.reset(); }

    // Two empty optionals are equal; an empty one and a filled one are not.
    bool operator==(const Optional& other) const { return m_Value == other.m_Value; }

private:
    void Check() const
    {
        if (!m_Value.has_value())
        {
            throw BadOptionalAccessException("Optional has no value");
        }
    }

    std::optional<T> m_Value;
};

template <typename T>
class Optional<T&>
{
public:
    Optional() noexcept = default;
    Optional(EmptyOptional) noexcept {}
    // Stores the address only, so the referenced object must outlive this one.
    Optional(T& value) noexcept : m_Pointer(&value) {}

    bool has_value() const noexcept { return m_Pointer != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    // Constness is shallow: a const Optional still hands out a T& that can modify the target.
    T& value() const
    {
        if (m_Pointer == nullptr)
        {
            throw BadOptionalAccessException("Optional has no value");
        }
        return *m_Pointer;
    }

    void reset() noexcept { m_Pointer = nullptr; }

private:
    T* m_Pointer = nullptr;
};

template <typename T, typename... Args>
Optional<T> MakeOptional(Args&&... args)
{
    // T is built first and then moved in, so T must be movable or copyable.
    return Optional<T>(T(std::forward<Args>(args)...));
}

} // namespace norvi
