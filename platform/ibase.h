// The truth type of the class library the system was written against: a
// 32-bit integer, nonzero for true.
#ifndef SEQIO_PLATFORM_IBASE_H
#define SEQIO_PLATFORM_IBASE_H

typedef int IBoolean;

#endif
