// What a call printed on the console, standard output and error in the order written (results on
// the one, errors and warnings on the other), captured through a temporary file (the code under test
// writes with printf and may flush or not). Test code, header-only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

template <class F> std::string stdout_of(F fn)
{
    char path[] = "/tmp/kr_stdout_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "(standard output could not be captured)";
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved = dup(1), saved_err = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, 1);
    dup2(saved_err, 2);
    close(saved);
    close(saved_err);
    close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}
