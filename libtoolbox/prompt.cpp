// Console prompt.
#include "textfn.h"

#include <cstdio>

extern "C" void prompt(const char *message, char *answer)
{
    if (message)
        for (const char *p = message; *p; p++)
            putchar(*p);
    // A message without a newline could otherwise stay in the stdout buffer while getchar already
    // waits for the answer.
    fflush(stdout);
    size_t n = 0;
    for (int c; (c = getchar()) != EOF && c != '\n';)
        if (answer && n + 1 < PROMPT_ANSWER_SIZE)
            answer[n++] = static_cast<char>(c);
    if (answer)
        answer[n] = 0;
}
