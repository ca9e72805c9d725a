//
// Options for a backend or an option group, passed to network creation and to the optimizer.
//
#pragma once

#include "Types.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norvi
{

// Carries backend-specific settings as a backend id plus an ordered list of named values. Each
// value is a Var, a small tagged holder whose constructor picks the tag from the argument's type,
// so a reader first asks the Is methods and then calls the matching As method. Options are
// collected through the initializer list or AddOption and read back by index from 0 to
// GetOptionCount() - 1. Names are not checked for duplicates, so an option added twice is stored
// twice, in order of insertion.
struct BackendOptions
{
    /// A bool, a string or a 32-bit scalar, with its tag.
    class Var
    {
    public:
        Var() : m_Vals(false), m_Type(VarTypes::Boolean) {}
        Var(bool value) : m_Vals(value), m_Type(VarTypes::Boolean) {}
        Var(int value) : m_Vals(value), m_Type(VarTypes::Integer) {}
        Var(unsigned int value) : m_Vals(value), m_Type(VarTypes::UnsignedInteger) {}
        Var(float value) : m_Vals(value), m_Type(VarTypes::Float) {}
        // Without this overload a string literal would pick the bool constructor, since pointer to
        // bool is a built-in conversion and beats the one to std::string. A null pointer becomes
        // an empty string.
        Var(const char* value) : m_Vals(false), m_Type(VarTypes::String) { m_String = value ? value : ""; }
        Var(std::string value) : m_Vals(false), m_Type(VarTypes::String) { m_String = std::move(value); }

        // The tag decides which storage is copied: the string for String, the whole union for the
        // scalar types. For a string the union keeps the false set in the initializer. Declaring
        // this constructor also suppresses the implicit move, so std::move on a Var still copies.
        Var(const Var& other) : m_Vals(false), m_Type(other.m_Type)
        {
            switch (m_Type)
            {
                case VarTypes::String: m_String = other.m_String; break;
                case VarTypes::Boolean:
                case VarTypes::Integer:
                case VarTypes::Float:
                case VarTypes::UnsignedInteger: m_Vals = other.m_Vals; break;
                default: break;
            }
        }
        Var& operator=(const Var& other)
        {
            if (this != &other)
            {
                Var copy(other);
                m_Vals = copy.m_Vals;
                m_String = copy.m_String;
                m_Type = copy.m_Type;
            }
            return *this;
        }

        bool IsBool() const { return m_Type == VarTypes::Boolean; }
        bool IsInt() const { return m_Type == VarTypes::Integer; }
        bool IsUnsignedInt() const { return m_Type == VarTypes::UnsignedInteger; }
        bool IsFloat() const { return m_Type == VarTypes::Float; }
        bool IsString() const { return m_Type == VarTypes::String; }

        // The getters do not look at the tag or convert: a Var built from the int 1 must be read
        // with AsInt, not AsFloat. AsString on a non-string gives an empty string.
        bool AsBool() const { return m_Vals.b; }
        int AsInt() const { return m_Vals.i; }
        unsigned int AsUnsignedInt() const { return m_Vals.u; }
        float AsFloat() const { return m_Vals.f; }
        const std::string& AsString() const { return m_String; }

    private:
        enum class VarTypes : int32_t
        {
            Boolean = 0,
            Integer = 1,
            Float = 2,
            String = 3,
            UnsignedInteger = 4
        };

        // The scalars share one storage, and the constructor that ran decides which member is
        // active; m_Type must name that same member.
        union Vals
        {
            Vals(bool v) : b(v) {}
            Vals(int v) : i(v) {}
            Vals(unsigned int v) : u(v) {}
            Vals(float v) : f(v) {}
            bool b;
            int i;
            unsigned int u;
            float f;
        } m_Vals;
        std::string m_String;
        VarTypes m_Type;
    };

    struct BackendOption
    {
        BackendOption(std::string name, Var value) : m_Name(std::move(name)), m_Value(std::move(value)) {}
        const std::string& GetName() const { return m_Name; }
        const Var& GetValue() const { return m_Value; }

        std::string m_Name;
        Var m_Value;
    };

    BackendOptions() = default;
    explicit BackendOptions(BackendId backend) : m_BackendId(std::move(backend)) {}
    BackendOptions(BackendId backend, std::initializer_list<BackendOption> options)
        : m_BackendId(std::move(backend)), m_Options(options)
    {}

    void AddOption(BackendOption&& option) { m_Options.push_back(std::move(option)); }
    const BackendId& GetBackendId() const { return m_BackendId; }
    size_t GetOptionCount() const { return m_Options.size(); }
    // An index at or past GetOptionCount() throws std::out_of_range.
    const BackendOption& GetOption(size_t idx) const { return m_Options.at(idx); }

    BackendId m_BackendId;
    std::vector<BackendOption> m_Options;
};

} // namespace norvi
