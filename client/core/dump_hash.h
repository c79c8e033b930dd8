#pragma once
#include <string>

// SHA-256 of the file as 64 lower-case hex digits, through the crypto
// provider "libksl3.so" loaded at run time; empty on any failure.
std::string ComputeDumpHash(const std::string& path);
