// The compiled parts of Asio and Beast (separate compilation): built once,
// so the file that uses them compiles faster.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
