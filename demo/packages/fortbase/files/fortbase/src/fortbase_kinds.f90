module fortbase_kinds
    use, intrinsic :: iso_fortran_env, only: real32, real64, int64
    implicit none
    private
    integer, parameter, public :: sp = real32
    integer, parameter, public :: dp = real64
    integer, parameter, public :: i8 = int64
    integer, parameter, public :: FB_OK = 0
    integer, parameter, public :: FB_ERR_SIZE = 1
end module fortbase_kinds
