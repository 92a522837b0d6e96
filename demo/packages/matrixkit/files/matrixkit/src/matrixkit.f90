module matrixkit
    use fortbase_kinds, only: dp, FB_OK, FB_ERR_SIZE
    use vecmath, only: vm_dot
    use, intrinsic :: iso_c_binding, only: c_double, c_int
    implicit none
    private
    public :: mk_matmul, mk_solve, mk_solve_c

contains

    subroutine mk_matmul(a, b, c)
        real(dp), intent(in) :: a(:, :), b(:, :)
        real(dp), intent(out) :: c(:, :)
        integer :: i, j
        !$omp parallel do private(i)
        do j = 1, size(b, 2)
            do i = 1, size(a, 1)
                c(i, j) = vm_dot(a(i, :), b(:, j))
            end do
        end do
        !$omp end parallel do
    end subroutine mk_matmul

    ! Gaussian elimination with partial pivoting; a and b are overwritten.
    subroutine mk_solve(a, b, info)
        real(dp), intent(inout) :: a(:, :), b(:)
        integer, intent(out) :: info
        integer :: n, k, p, i
        n = size(a, 1)
        info = FB_OK
        if (size(a, 2) /= n .or. size(b) /= n) then
            info = FB_ERR_SIZE
            return
        end if
        do k = 1, n - 1
            p = maxloc(abs(a(k:n, k)), 1) + k - 1
            if (p /= k) then
                a([k, p], :) = a([p, k], :)
                b([k, p]) = b([p, k])
            end if
            do i = k + 1, n
                a(i, k) = a(i, k) / a(k, k)
                a(i, k + 1:n) = a(i, k + 1:n) - a(i, k) * a(k, k + 1:n)
                b(i) = b(i) - a(i, k) * b(k)
            end do
        end do
        do k = n, 1, -1
            b(k) = (b(k) - sum(a(k, k + 1:n) * b(k + 1:n))) / a(k, k)
        end do
    end subroutine mk_solve

    ! The C interface of mk_solve (matrixkit.h): a is n by n, column-major.
    function mk_solve_c(n, a, b) result(info) bind(C, name="mk_solve_c")
        integer(c_int), value :: n
        real(c_double), intent(inout) :: a(n, n), b(n)
        integer(c_int) :: info
        integer :: status
        call mk_solve(a, b, status)
        info = int(status, c_int)
    end function mk_solve_c

end module matrixkit
