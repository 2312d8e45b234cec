// Alarm timers.
#include "runtime/alarm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

static AlarmTimer alarm_timers[] = {
    { "dynticks", ALARM_DYNTICKS, nullptr, nullptr, nullptr, nullptr },
    { "win32", 0, nullptr, nullptr, nullptr, nullptr },
    { nullptr, 0, nullptr, nullptr, nullptr, nullptr },
};

AlarmTimer *active_alarm_timer;

void list_alarm_timers(void)
{
    printf("Available alarm timers, in order of precedence:\n");
    for (AlarmTimer *t = alarm_timers; t->name; t++)
        printf("%s\n", t->name);
}

void alarm_timers_choose(const char *list)
{
    if (!strcmp(list, "?")) {
        list_alarm_timers();
        exit(0);
    }
    char *copy = strdup(list);
    int count = (int)(sizeof(alarm_timers) / sizeof(alarm_timers[0])) - 1;
    int front = 0;
    char *save = nullptr;
    for (char *name = strtok_r(copy, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
        int i;
        for (i = 0; i < count && alarm_timers[i].name; i++) {
            if (!strcmp(alarm_timers[i].name, name))
                break;
        }
        if (i == count || !alarm_timers[i].name) {
            fprintf(stderr, "Unknown clock %s\n", name);
            continue;
        }
        if (i >= front) {
            std::swap(alarm_timers[i], alarm_timers[front]);
            front++;
        }
    }
    free(copy);
    if (front == 0) {
        list_alarm_timers();
        exit(1);
    }
    if (front == 1)
        alarm_timers[1].name = nullptr;   // only the one named is tried
}
