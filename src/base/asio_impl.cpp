// The one translation unit that compiles Boost.Asio, its TLS layer and
// Boost.Beast; every other file includes their headers only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
