#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace tarnwick::transport {

// "{description} (os error {n})" with the C locale's description, so texts shown to the user do
// not change with the desktop's language.
std::string os_error_text(int error_number);

// The text of an I/O failure: an operating-system error as os_error_text, anything else (end of
// stream, an aborted wait) by the short English message of its category.
std::string io_error_text(const boost::system::error_code& error);

}  // namespace tarnwick::transport
