# The whole code of the test executables: an entry point that returns.
    .text
    .globl start
start:
    ret
