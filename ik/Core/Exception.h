// The kit's exception family. Every error is raised through ik_throw with a
// message built by streaming, for example:
//   ik_throw(ArgumentErr() << "bad size " << cols << "x" << rows);
#ifndef IK_CORE_EXCEPTION_H
#define IK_CORE_EXCEPTION_H

#include <exception>
#include <sstream>
#include <string>

namespace ik {

class Exception : public std::exception {
public:
  Exception() = default;
  explicit Exception(std::string message) : m_message(std::move(message)) {}
  Exception(Exception const& other) : std::exception(other), m_message(other.m_message) {}

  char const* what() const noexcept override { return m_message.c_str(); }
  std::string const& message() const noexcept { return m_message; }

  // Appends to the message; used through the streaming operator below.
  void append(std::string const& text) { m_message += text; }

  virtual char const* name() const noexcept { return "Exception"; }
  // Throws a copy of the most derived type, so ik_throw keeps the class.
  [[noreturn]] virtual void raise() const { throw *this; }

private:
  std::string m_message;
};

template <class E, class T>
auto operator<<(E&& e, T const& value)
    -> decltype(static_cast<Exception&>(e), std::forward<E>(e)) {
  std::ostringstream os;
  os << value;
  e.append(os.str());
  return std::forward<E>(e);
}

#define IK_DEFINE_EXCEPTION(Name, Base)                              \
  class Name : public Base {                                         \
  public:                                                            \
    Name() = default;                                                \
    explicit Name(std::string message) : Base(std::move(message)) {} \
    char const* name() const noexcept override { return #Name; }     \
    [[noreturn]] void raise() const override { throw *this; }        \
  }

IK_DEFINE_EXCEPTION(ArgumentErr, Exception);  // bad arguments and sizes
IK_DEFINE_EXCEPTION(LogicErr, Exception);     // broken invariants
IK_DEFINE_EXCEPTION(IOErr, Exception);        // file and library failures
IK_DEFINE_EXCEPTION(NoImplErr, Exception);    // unsupported formats and operations
IK_DEFINE_EXCEPTION(NullPtrErr, Exception);   // empty handles
IK_DEFINE_EXCEPTION(Aborted, Exception);      // abort requested by a progress callback

[[noreturn]] inline void throw_exception(Exception const& e) {
  e.raise();
  __builtin_unreachable();  // raise() always throws
}

}  // namespace ik

#define ik_throw(e) ::ik::throw_exception(e)

#endif
