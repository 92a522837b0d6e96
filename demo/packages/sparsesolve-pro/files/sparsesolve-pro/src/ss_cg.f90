module ss_cg
    use fortbase_kinds, only: dp
    implicit none
    private
    public :: csr_matrix, ss_cg_solve

    type :: csr_matrix
        integer :: n = 0
        integer, allocatable :: row_ptr(:), col(:)
        real(dp), allocatable :: val(:)
    end type csr_matrix

contains

    subroutine csr_mv(a, x, y)
        type(csr_matrix), intent(in) :: a
        real(dp), intent(in) :: x(:)
        real(dp), intent(out) :: y(:)
        integer :: i
        do i = 1, a%n
            y(i) = sum(a%val(a%row_ptr(i):a%row_ptr(i + 1) - 1) * &
                       x(a%col(a%row_ptr(i):a%row_ptr(i + 1) - 1)))
        end do
    end subroutine csr_mv

    ! Conjugate gradients for a symmetric positive definite matrix.
    subroutine ss_cg_solve(a, b, x, tol, iters)
        type(csr_matrix), intent(in) :: a
        real(dp), intent(in) :: b(:), tol
        real(dp), intent(inout) :: x(:)
        integer, intent(out) :: iters
        real(dp) :: r(a%n), p(a%n), ap(a%n), rr, rr_new, alpha
        call csr_mv(a, x, ap)
        r = b - ap
        p = r
        rr = dot_product(r, r)
        do iters = 1, 10 * a%n
            if (sqrt(rr) < tol) exit
            call csr_mv(a, p, ap)
            alpha = rr / dot_product(p, ap)
            x = x + alpha * p
            r = r - alpha * ap
            rr_new = dot_product(r, r)
            p = r + (rr_new / rr) * p
            rr = rr_new
        end do
    end subroutine ss_cg_solve

end module ss_cg
