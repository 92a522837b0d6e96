module vecmath
    use fortbase_kinds, only: dp
    use, intrinsic :: iso_c_binding, only: c_double, c_int
    implicit none
    private
    public :: vm_dot, vm_norm2, vm_axpy

contains

    pure function vm_dot(x, y) result(d)
        real(dp), intent(in) :: x(:), y(:)
        real(dp) :: d
        d = sum(x * y)
    end function vm_dot

    pure function vm_norm2(x) result(n)
        real(dp), intent(in) :: x(:)
        real(dp) :: n
        n = sqrt(vm_dot(x, x))
    end function vm_norm2

    subroutine vm_axpy(a, x, y)
        real(dp), intent(in) :: a, x(:)
        real(dp), intent(inout) :: y(:)
        y = y + a * x
    end subroutine vm_axpy

    function vm_dot_c(n, x, y) result(d) bind(C, name="vm_dot")
        integer(c_int), value :: n
        real(c_double), intent(in) :: x(n), y(n)
        real(c_double) :: d
        d = sum(x * y)
    end function vm_dot_c

end module vecmath
